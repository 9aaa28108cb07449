/*
 * Gives a test its own TAVFLOW_HOME. m_temp is declared before m_home, so the folder exists before
 * its path is put in the variable.
 */
#include "tests/support/PluginHome.h"

#include <filesystem>
#include "tests/support/PluginDoubles.h"

PluginHome::PluginHome() : m_temp("tavflow-home"), m_home("TAVFLOW_HOME", m_temp.Path())
{
}

void PluginHome::Link(const std::string& library) const
{
    // create_symlink throws when a link of that name already exists, so linking the same library
    // twice fails.
    std::filesystem::create_symlink(TestBinFolder() + library, m_temp.Sub(library));
}

std::string PluginHome::WriteDocument(const std::string& fileName, const std::string& text) const
{
    return m_temp.WriteFile(fileName, text);
}
