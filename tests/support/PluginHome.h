// A program folder of its own for one test: a fresh temp folder set as TAVFLOW_HOME, with links to
// the plug-in doubles of the bin folder and the documents the test writes.
#pragma once
#include <string>
#include "tests/support/TempDir.h"

class PluginHome
{
public:
    PluginHome();
    // Links bin/<library> into the folder (the same file: one load per process all the same).
    void Link(const std::string& library) const;
    // Writes a document (e.g. "Haulwicks.xml") into the folder; returns its path.
    std::string WriteDocument(const std::string& fileName, const std::string& text) const;
    const std::string& Path() const { return m_temp.Path(); }

private:
    TempDir m_temp;
    ScopedEnv m_home;
};
