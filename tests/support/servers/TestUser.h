// A local user made for a test (no home, no login shell) with a password and one supplementary
// group of its own, removed again afterwards. Needs root: Available() says why it can't be made.
// Tests that make users share the CTest resource lock "tavflow_users".
#pragma once
#include <string>

class TestUser
{
public:
    // Empty when users can be made here, else the reason (for GTEST_SKIP).
    static std::string Unavailable();

    explicit TestUser(const std::string& password = "Tv-Pass-1");
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool Made() const { return m_made; }
    const std::string& Error() const { return m_error; }
    const std::string& Name() const { return m_name; }
    const std::string& Password() const { return m_password; }
    // The supplementary group.
    const std::string& Group() const { return m_group; }
    unsigned Uid() const { return m_uid; }
    unsigned Gid() const { return m_gid; }
    unsigned GroupId() const { return m_groupId; }

private:
    std::string m_name, m_group, m_password, m_error;
    unsigned m_uid = 0, m_gid = 0, m_groupId = 0;
    bool m_made = false, m_groupMade = false, m_userAdded = false;
};
