// One reply used by a progress writer and by status queries at the same time (run under
// ThreadSanitizer): every text read is a whole reply of one moment.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "service/Response.h"

namespace
{
constexpr int kRounds = 300;
constexpr int kValues = 5;

// Writes P1..P5, all with the same number: a reply that mixes two moments shows different ones.
void WriteProgress(void* instance, CXMLDocument* document, CStatus& status)
{
    const int n = *static_cast<int*>(instance);
    for (int i = 1; i <= kValues && status.IsOK(); ++i)
        status = document->CreateNode(("P" + std::to_string(i)).c_str()).SetText(n);
}

// The P values of a reply text; empty when it does not parse.
std::vector<std::wstring> Values(const std::wstring& text)
{
    std::vector<std::wstring> values;
    CXMLDocument document("any");
    if (!document.LoadXML(text.c_str(), false).IsOK())
        return values;
    CXMLNode::IterateOverChildNodes(document.RootElement(), [&](const std::wstring& name, XMLDomNode node) {
        if (name.size() == 2 && name[0] == L'P')
            values.push_back(CXMLNode::DomText(node, true));
        return CStatus();
    });
    return values;
}

bool Consistent(const std::vector<std::wstring>& values)
{
    if (values.size() != kValues)
        return false;
    for (const std::wstring& v : values)
        if (v != values[0])
            return false;
    return true;
}

TEST(ResponseConcurrency, CallProgressAgainstSerialiseAndCopyFrom)
{
    CResponse job;
    job.SetJobIdentity(L"J1", L"E1");
    int first = 0;
    CStatus status;
    job.CallProgress(WriteProgress, &first, status);
    ASSERT_TRUE(status.IsOK());

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 1; n <= kRounds; ++n)
        {
            CStatus s;
            job.CallProgress(WriteProgress, &n, s);
            if (n % 7 == 0)
                job.OperationStarted();
        }
        done = true;
    });

    int reads = 0;
    bool allConsistent = true;
    while (!done.load() || reads < 10)
    {
        std::vector<std::wstring> direct = Values(job.GetText());
        allConsistent = allConsistent && Consistent(direct);

        CResponse status;  // a GetStatus reply copying the job's
        status.CopyFrom(job);
        std::vector<std::wstring> copied = Values(status.GetText());
        allConsistent = allConsistent && Consistent(copied);
        ++reads;
    }
    writer.join();
    EXPECT_TRUE(allConsistent);
    EXPECT_EQ((std::vector<std::wstring>(kValues, std::to_wstring(kRounds))), Values(job.GetText()));
}

TEST(ResponseConcurrency, FinalResultAgainstReaders)
{
    CResponse job;
    job.SetJobIdentity(L"J1", L"");
    std::thread finisher([&] {
        for (int n = 0; n < kRounds; ++n)
        {
            CStatus s;
            job.CallProgress(WriteProgress, &n, s);
            job.AddVariables({{L"v", std::to_wstring(n)}});
            job.SetResult(n % 2 ? CErrorNumber::OsError("Engine", 1, ERROR_ACCESS_DENIED) : CStatus());
        }
    });
    bool allWhole = true;
    for (int i = 0; i < kRounds; ++i)
    {
        CResponse status;
        status.CopyFrom(job);
        std::wstring text = status.GetText();
        CXMLDocument document("any");
        ASSERT_TRUE(document.LoadXML(text.c_str(), false).IsOK()) << Utf8FromWide(text);
        // A Fault carries the error fields of the failure and no State; a Response no error field.
        std::wstring code, state;
        CXMLNode::IterateOverChildNodes(document.RootElement(), [&](const std::wstring& name, XMLDomNode node) {
            if (name == L"Code")
                code = CXMLNode::DomText(node, true);
            if (name == L"State")
                state = CXMLNode::DomText(node, true);
            return CStatus();
        });
        if (document.RootName() == L"Fault")
            allWhole = allWhole && code == L"5" && state.empty();
        else
            allWhole = allWhole && code.empty();
    }
    finisher.join();
    EXPECT_TRUE(allWhole);
}
}  // namespace
