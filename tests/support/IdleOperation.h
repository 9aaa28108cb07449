// An operation whose every phase succeeds at once and does nothing: for tests of what the
// transaction and the request do around operations (progress sums, what a commit writes).
#pragma once
#include <string>
#include "core/Transaction.h"

class IdleOperation : public CTransaction::COperation
{
public:
    IdleOperation(CTransaction* transaction, LONG type = Archive, const std::wstring& name = L"a",
                  const std::wstring& remotePath = L"r", const std::wstring& localPath = L"l")
        : COperation(transaction, type, name.c_str(), remotePath.c_str(), nullptr, localPath.c_str())
    {
    }
    CStatus Start() override { return CStatus(); }
    CStatus Suspend() override { return CStatus(); }
    CStatus Resume() override { return CStatus(); }
    CStatus Stop() override { return CStatus(); }
    CStatus Complete() override { return CStatus(); }
    CStatus PrepareToCommit() override { return CStatus(); }
    CStatus Commit() override { return CStatus(); }
    CStatus Rollback() override { return CStatus(); }
};
