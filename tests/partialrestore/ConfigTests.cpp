// Entry points, configuration, stage numbers, progress, time codes and Partial elements.
#include <map>
#include <ostream>
#include "SnipwellTestSupport.h"
#include "core/XMLDocument.h"
#include "platform/Strings.h"
#include "service/DLLInterface.h"

extern "C" {
// The plug-in's entry points, declared with C linkage so the tests call them by the same unmangled
// names, each typed by its Plugin...Fn function type.
PluginInitialiseFn Initialise;
PluginTerminateFn Terminate;
PluginGetSequenceFn GetSequence;
PluginSetProgressFn SetProgress;
PluginPreProcessFn PreProcess;
PluginParseXMLRequestFn ParseXMLRequest;
}

namespace snipwelltest {
namespace {

// Adds nothing to SnipwellFixture; the tests below use its m_partner and the helpers it brings,
// such as Configured and FakeFailure.
class SnipwellConfig : public SnipwellFixture
{
};

// ---- configuration ------------------------------------------------------------------------

TEST_F(SnipwellConfig, DefaultsAndStart)
{
    FakeRequest request;
    // An empty addition to the base configuration text, so every value checked below must come
    // from the plug-in's defaults.
    Configuration configuration(ConfigurationText(L""));
    CStatus status;
    void* instance = nullptr;
    // Initialise reports through status and hands the new transaction back through the last
    // argument, which the test then casts to CCorvaneTransaction to read its fields.
    Initialise(configuration.Node(), &request, status, &instance);
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    ASSERT_NE(instance, nullptr);
    auto* transaction = static_cast<CCorvaneTransaction*>(instance);
    EXPECT_EQ(transaction->HostName, L"127.0.0.1");
    EXPECT_EQ(transaction->Port, 60792);
    EXPECT_EQ(transaction->ResolveTimeout, 0);
    EXPECT_EQ(transaction->ConnectTimeout, 60000);
    EXPECT_EQ(transaction->SendTimeout, 30000);
    EXPECT_EQ(transaction->ReceiveTimeout, 30000);
    // 24 * 60 * 60 * 1000 is one day in milliseconds, 86,400,000.
    EXPECT_EQ(transaction->PartnerReportTimeout, 24 * 60 * 60 * 1000);
    EXPECT_EQ(transaction->IndexPath, L"M:\\Index");
    EXPECT_EQ(transaction->RestorePath, L"Restore\\");
    EXPECT_EQ(transaction->RequestPath, L"M:/Requests");
    EXPECT_EQ(transaction->TimeCodeReplacement, L"$1:$3:$5;$6");
    std::wstring rewritten;
    EXPECT_TRUE(transaction->RewriteTimeCode(L"10.20.30.15", rewritten).IsOK());
    EXPECT_EQ(rewritten, L"10:20:30;15");
    // The engine was started with the host, in the background.
    EXPECT_TRUE(CWorkerEngineImpl::Instance().IsStarted());
    // The engine connects in the background, so the test waits for the partner's first initialise
    // before it reads the host that call received.
    ASSERT_TRUE(m_partner->WaitForInitialise(1));
    EXPECT_EQ(m_partner->Hosts().at(0), L"127.0.0.1");
    Terminate(instance);
    // Terminate is called a second time with null to check that a null instance is accepted.
    Terminate(nullptr);
}

TEST_F(SnipwellConfig, OptionalValuesAndLists)
{
    FakeRequest request;
    // Every optional element at once: padded and mixed-case extensions check trimming and case
    // folding, and the comment inside Clip checks that only element children are kept.
    auto transaction = Configured(
        request, L"<Port>8080</Port><ResolveTimeout>5</ResolveTimeout><ConnectTimeout>6</ConnectTimeout>"
                 L"<SendTimeout>7</SendTimeout><ReceiveTimeout>8</ReceiveTimeout>"
                 L"<PartnerReportTimeout>9</PartnerReportTimeout>"
                 L"<PFRIndexExtension> .idx </PFRIndexExtension><PFRIndexExtension>.IND</PFRIndexExtension>"
                 L"<IncludeExtension> .MOV </IncludeExtension><IncludeExtension>.mxf</IncludeExtension>"
                 L"<ExcludeExtension>\t.XML\n</ExcludeExtension>"
                 L"<TimeCodeReplacement>$1h$3m</TimeCodeReplacement>"
                 L"<Parameters><FrameRate>25</FrameRate><Clip><!--c--><NumberVideoTracks>1</NumberVideoTracks>"
                 L"<NumberAudioTracks>4</NumberAudioTracks></Clip></Parameters>");
    EXPECT_EQ(transaction->Port, 8080);
    EXPECT_EQ(transaction->ResolveTimeout, 5);
    EXPECT_EQ(transaction->ConnectTimeout, 6);
    EXPECT_EQ(transaction->SendTimeout, 7);
    EXPECT_EQ(transaction->ReceiveTimeout, 8);
    EXPECT_EQ(transaction->PartnerReportTimeout, 9);
    // No limit is no choice: a restore never waits for the partner for good.
    for (const wchar_t* none : {L"0", L"-1"})
    {
        FakeRequest other;
        // 0 and -1 are both expected to fall back to the one-day default instead of an unbounded
        // wait.
        auto unbounded = Configured(other, L"<PartnerReportTimeout>" + std::wstring(none) + L"</PartnerReportTimeout>");
        EXPECT_EQ(unbounded->PartnerReportTimeout, 24 * 60 * 60 * 1000) << Utf8FromWide(none);
    }
    // Index extensions are a vector and keep their order and case; include and exclude extensions
    // are sets, so " .MOV " is stored as .mov and "\t.XML\n" as .xml.
    EXPECT_EQ(transaction->PFRIndexExtension, (std::vector<std::wstring>{L".idx", L".IND"}));
    EXPECT_EQ(transaction->IncludeExtension, (std::set<std::wstring>{L".mov", L".mxf"}));
    EXPECT_EQ(transaction->ExcludeExtension, (std::set<std::wstring>{L".xml"}));
    std::wstring rewritten;
    // With $1h$3m only groups 1 and 3 survive: 1:2:3;4 becomes 1h2m.
    EXPECT_TRUE(transaction->RewriteTimeCode(L"1:2:3;4", rewritten).IsOK());
    EXPECT_EQ(rewritten, L"1h2m");
    // Two top-level parameters, FrameRate and Clip; the comment node inside Clip is not among
    // Clip's children.
    ASSERT_EQ(transaction->Parameters.size(), 2u);
    // Looked up by name so the checks hold whatever order Parameters keeps.
    std::map<std::wstring, const ParameterPair*> byName;
    for (const auto& pair : transaction->Parameters)
        byName[pair.Name] = &pair;
    ASSERT_TRUE(byName.count(L"FrameRate"));
    EXPECT_EQ(byName[L"FrameRate"]->Text, L"25");
    ASSERT_TRUE(byName.count(L"Clip"));
    std::vector<std::pair<std::wstring, std::wstring>> children{{L"NumberVideoTracks", L"1"},
                                                                {L"NumberAudioTracks", L"4"}};
    // Children are name and text pairs compared in document order.
    EXPECT_EQ(byName[L"Clip"]->Children, children);
}

// One row of the failure suite; name also becomes the test instance's name through the lambda
// passed to INSTANTIATE_TEST_SUITE_P.
struct FailingConfiguration
{
    const char* name;
    std::wstring text;
    // A nonzero event is compared with status.ErrorEvent(); 0 only requires that Initialise fails.
    DWORD event;  // 0: any failure
};

// The case's name where a test list shows the parameter (not the object's bytes).
void PrintTo(const FailingConfiguration& configuration, std::ostream* out)
{
    *out << configuration.name;
}

// Parameterised over FailingConfiguration rows, with the partner and engine setup of
// SnipwellFixture.
class SnipwellConfigFailure : public SnipwellFixture, public ::testing::WithParamInterface<FailingConfiguration>
{
};

TEST_P(SnipwellConfigFailure, InstanceReturnedEngineNotStarted)
{
    FakeRequest request;
    Configuration configuration(GetParam().text);
    // The configuration text must itself load, so each failure comes from the plug-in's checks and
    // not from malformed XML.
    ASSERT_TRUE(configuration.Loaded());
    CStatus status;
    void* instance = nullptr;
    Initialise(configuration.Node(), &request, status, &instance);
    // A failed Initialise still hands back an instance so the host can Terminate it, while the
    // engine is never started and the partner never initialised.
    EXPECT_FALSE(status.IsOK());
    if (GetParam().event)
    {
        EXPECT_EQ(status.ErrorEvent(), GetParam().event);
    }
    EXPECT_NE(instance, nullptr);
    EXPECT_FALSE(CWorkerEngineImpl::Instance().IsStarted());
    EXPECT_EQ(m_partner->InitialiseCalls(), 0);
    Terminate(instance);
}

// The rows HostName to RequestPath each pass one more flag of ConfigurationText as false;
// BadPattern has an unclosed bracket and group; 70000 lies above the 16-bit port range of 0 to
// 65535.
INSTANTIATE_TEST_SUITE_P(
    Missing, SnipwellConfigFailure,
    ::testing::Values(FailingConfiguration{"HostName", ConfigurationText(L"", false), 0},
                      FailingConfiguration{"IndexPath", ConfigurationText(L"", true, false), 0},
                      FailingConfiguration{"RestorePath", ConfigurationText(L"", true, true, false), 0},
                      FailingConfiguration{"RequestPath", ConfigurationText(L"", true, true, true, false), 0},
                      FailingConfiguration{"BadPattern", ConfigurationText(L"<TimeCodePattern>([0-9</TimeCodePattern>"),
                                           0xC0002EE5},
                      FailingConfiguration{"BadPort", ConfigurationText(L"<Port>70000</Port>"), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls Configure directly on a transaction, without Initialise, to read the error's parameters: 0
// is the pattern as written and 1 is the regex library's message, which only has to be non-empty.
TEST_F(SnipwellConfig, BadPatternNamesThePatternAndTheLibrarysText)
{
    FakeRequest request;
    Configuration configuration(ConfigurationText(L"<TimeCodePattern>([0-9</TimeCodePattern>"));
    CCorvaneTransaction transaction(&request);
    CStatus status = transaction.Configure(configuration.Node());
    ASSERT_EQ(status.ErrorEvent(), 0xC0002EE5u);
    ASSERT_NE(status.Error(), nullptr);
    EXPECT_EQ(status.Error()->Param(0), L"([0-9");
    EXPECT_FALSE(status.Error()->Param(1).empty());
    EXPECT_STREQ(status.ErrorModule(), "Snipwell");
}

// ---- stage numbers ------------------------------------------------------------------------

struct SequenceCase
{
    // A request kind, whether a partial specification is added, the sequence passed in and the
    // sequence expected back.
    int32_t kind;
    bool partial;
    int32_t in;
    int32_t out;
};

// Archives go from 0 to 50 and from 50 to 0, partial restores from 0 to -50 and from -50 to 0, and
// every other row keeps the number it came with.
TEST_F(SnipwellConfig, GetSequenceByKindAndQuestion)
{
    const SequenceCase cases[] = {
        {REQUEST_ARCHIVE, false, 0, 50},  {REQUEST_ARCHIVE, false, 50, 0},  {REQUEST_RESTORE, true, 0, -50},
        {REQUEST_RESTORE, true, -50, 0},  {REQUEST_RESTORE, false, 0, 0},   {REQUEST_MOVE, false, 0, 0},
        {REQUEST_DELETE, false, 0, 0},    {REQUEST_ECHO, false, 0, 0},      {REQUEST_GET_STATUS, false, 7, 0},
    };
    for (const auto& c : cases)
    {
        FakeRequest request;
        request.RequestType = c.kind;
        auto transaction = Configured(request);
        // Key -1 is the request-level place (see PartialPlacementTable), so a single specification
        // makes the restore a partial one.
        if (c.partial)
            transaction->Specifications.emplace(-1, PartialSpecification{});
        int32_t sequence = c.in;
        // Status starts as a failure so the test proves GetSequence sets it OK instead of leaving
        // it as it was.
        CStatus status = FakeFailure(5);
        GetSequence(transaction.get(), &sequence, status);
        EXPECT_TRUE(status.IsOK());
        EXPECT_EQ(sequence, c.out) << "kind " << c.kind << " in " << c.in;
    }
}

// ---- progress -----------------------------------------------------------------------------

struct ProgressCase
{
    const char* name;
    int32_t kind;
    DWORD total;
    DWORD processed;
    int32_t percent;
    bool reported;
    const wchar_t* phase;  // null: none
    const wchar_t* percentText;
};

TEST_F(SnipwellConfig, SetProgressTable)
{
    // PercentProcessed is SummedPercent divided by TotalFiles with the fraction dropped: 250 / 3
    // gives 83 and 200 / 2 gives 100, while zero files give 0; the restore phase appears only when
    // progress was reported and files remain, and the archive phase appears even unreported.
    const ProgressCase cases[] = {
        {"three files 250", REQUEST_RESTORE, 3, 1, 250, true, L"Processing Partial Restore", L"83"},
        {"no files", REQUEST_RESTORE, 0, 0, 0, true, nullptr, L"0"},
        {"not reported", REQUEST_RESTORE, 2, 0, 0, false, nullptr, L"0"},
        {"all processed", REQUEST_RESTORE, 2, 2, 200, true, nullptr, L"100"},
        {"archive", REQUEST_ARCHIVE, 4, 0, 0, false, L"Generating Partial Restore Index", L"0"},
    };
    for (const auto& c : cases)
    {
        FakeRequest request;
        request.RequestType = c.kind;
        auto transaction = Configured(request);
        transaction->TotalFiles = c.total;
        transaction->FilesProcessed = c.processed;
        transaction->SummedPercent = c.percent;
        transaction->ProgressReported = c.reported;
        CXMLDocument progress("Progress");
        CStatus status;
        SetProgress(transaction.get(), &progress, status);
        ASSERT_TRUE(status.IsOK()) << c.name;
        // The document's wide-string conversion gives its XML text, which the checks search for
        // whole elements.
        std::wstring text = static_cast<const wchar_t*>(progress);
        bool hasPhase = text.find(L"<Phase>") != std::wstring::npos;
        EXPECT_EQ(hasPhase, c.phase != nullptr) << c.name;
        if (c.phase)
        {
            EXPECT_NE(text.find(std::wstring(L"<Phase>") + c.phase + L"</Phase>"), std::wstring::npos) << c.name;
        }
        EXPECT_NE(text.find(L"<TotalFiles>" + std::to_wstring(c.total) + L"</TotalFiles>"), std::wstring::npos);
        EXPECT_NE(text.find(L"<FilesProcessed>" + std::to_wstring(c.processed) + L"</FilesProcessed>"),
                  std::wstring::npos);
        EXPECT_NE(text.find(std::wstring(L"<PercentProcessed>") + c.percentText + L"</PercentProcessed>"),
                  std::wstring::npos)
            << c.name << ": " << Utf8FromWide(text);
    }
}

TEST_F(SnipwellConfig, PreProcessRefusesOtherKinds)
{
    FakeRequest request;
    // Delete is a kind PreProcess refuses; the error's parameter 0 is expected to be the text 4.
    request.RequestType = REQUEST_DELETE;
    auto transaction = Configured(request);
    bool done = false;
    CStatus status;
    PreProcess(transaction.get(), &done, status);
    EXPECT_EQ(status.ErrorEvent(), 0xC0000BBDu);
    ASSERT_NE(status.Error(), nullptr);
    EXPECT_EQ(status.Error()->Param(0), L"4");
}

// ---- time codes ---------------------------------------------------------------------------

TEST_F(SnipwellConfig, TimeCodeTable)
{
    FakeRequest request;
    auto transaction = Configured(request);
    // A null expected result means the input must be refused with the time code event; mixed
    // separators, three-digit hours, three fields, empty text and letters are all refused.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"10.20.30.15", L"10:20:30;15"}, {L"1:2:3;4", L"1:2:3;4"},      {L"10;20;30:15", L"10:20:30;15"},
        {L"10.20:30.15", nullptr},        {L"123.00.00.00", nullptr},    {L"10.20.30", nullptr},
        {L"", nullptr},                   {L"aa.bb.cc.dd", nullptr},
    };
    for (const auto& c : cases)
    {
        std::wstring rewritten;
        CStatus status = transaction->RewriteTimeCode(c.first, rewritten);
        if (c.second)
        {
            EXPECT_TRUE(status.IsOK()) << Utf8FromWide(c.first);
            EXPECT_EQ(rewritten, c.second);
        }
        else
        {
            EXPECT_EQ(status.ErrorEvent(), 0xC00003F6u) << Utf8FromWide(c.first);
            ASSERT_NE(status.Error(), nullptr);
            // The refused text itself is the error's parameter 0.
            EXPECT_EQ(status.Error()->Param(0), c.first);
        }
    }
    // A long text is refused before the pattern ever sees it.
    std::wstring rewritten;
    // 10000 digits are refused with the same event.
    EXPECT_EQ(transaction->RewriteTimeCode(std::wstring(10000, L'1'), rewritten).ErrorEvent(), 0xC00003F6u);
}

// ---- Partial elements ---------------------------------------------------------------------

struct PlacementCase
{
    const char* name;
    int32_t kind;
    std::wstring request;
    DWORD event;  // 0: success
    // index -> time in of each stored specification, in order
    std::multimap<int32_t, std::wstring> stored;
};

// Specifications are keyed by place: -1 for the request level, otherwise an index that counts
// Asset elements before File elements; a request-level Partial stops per-file ones being stored, a
// failing Partial keeps those stored before it, and an archive stores none.
TEST_F(SnipwellConfig, PartialPlacementTable)
{
    const std::wstring partialA = L"<Partial><TimeIn> 10.20.30.15 </TimeIn><TimeOut>10.20.31.00</TimeOut></Partial>";
    const std::wstring partialB = L"<Partial><TimeIn>1:2:3;4</TimeIn></Partial>";
    const PlacementCase cases[] = {
        {"request level wins", REQUEST_RESTORE, partialA + L"<File>" + partialB + L"</File>", 0,
         {{-1, L"10:20:30;15"}}},
        {"two assets then a file", REQUEST_RESTORE, L"<Asset/><Asset/><File>" + partialB + L"</File>", 0,
         {{2, L"1:2:3;4"}}},
        {"files numbered after assets", REQUEST_RESTORE,
         L"<File>" + partialA + L"</File><Asset>" + partialB + L"</Asset>", 0,
         {{0, L"1:2:3;4"}, {1, L"10:20:30;15"}}},
        {"two in one file", REQUEST_RESTORE, L"<File>" + partialA + partialB + L"</File>", 0,
         {{0, L"10:20:30;15"}, {0, L"1:2:3;4"}}},
        {"TimeIn alone", REQUEST_RESTORE, partialB, 0, {{-1, L"1:2:3;4"}}},
        {"lower-case child", REQUEST_RESTORE, L"<Partial><timein>1:2:3;4</timein></Partial>", 0xC00003F2, {}},
        {"failed one not stored", REQUEST_RESTORE,
         L"<File>" + partialB + L"</File><File><Partial><TimeIn>10.20:30.15</TimeIn></Partial></File>", 0xC00003F6,
         {{0, L"1:2:3;4"}}},
        {"not a restore", REQUEST_ARCHIVE, partialA, 0, {}},
    };
    for (const auto& c : cases)
    {
        FakeRequest request;
        request.RequestType = c.kind;
        auto transaction = Configured(request);
        // Each case is wrapped in a Restore element, and the node must exist before
        // ParseXMLRequest gets it.
        RequestElement element(L"<Restore>" + c.request + L"</Restore>");
        ASSERT_NE(element.Node(), nullptr) << c.name;
        CStatus status;
        ParseXMLRequest(transaction.get(), element.Node(), status);
        if (c.event)
            EXPECT_EQ(status.ErrorEvent(), c.event) << c.name;
        else
            EXPECT_TRUE(status.IsOK()) << c.name << ": " << Utf8FromWide(status.ErrorMessage());
        // Copied into a multimap of index and TimeIn so two specifications for the same file both
        // count and the order of the comparison is fixed.
        std::multimap<int32_t, std::wstring> stored;
        for (const auto& [index, specification] : transaction->Specifications)
            stored.emplace(index, specification.TimeIn);
        EXPECT_EQ(stored, c.stored) << c.name;
    }
}

TEST_F(SnipwellConfig, PartialFieldsTrimmedAndStored)
{
    FakeRequest request;
    request.RequestType = REQUEST_RESTORE;
    auto transaction = Configured(request);
    RequestElement element(L"<Restore><Partial><FrameRate> 25 </FrameRate><TimeIn>1.2.3.4</TimeIn>"
                           L"<TimeOut>1.2.5.0</TimeOut><NumberVideoTracks>1</NumberVideoTracks>"
                           L"<NumberAudioTracks>\n2 </NumberAudioTracks><TimeIn>5:6:7;8</TimeIn></Partial></Restore>");
    ASSERT_TRUE(transaction->ParseXMLRequest(element.Node()).IsOK());
    ASSERT_EQ(transaction->Specifications.size(), 1u);
    const PartialSpecification& s = transaction->Specifications.begin()->second;
    EXPECT_EQ(s.FrameRate, L"25");
    EXPECT_EQ(s.TimeOut, L"1:2:5;0");
    EXPECT_EQ(s.NumberVideoTracks, L"1");
    EXPECT_EQ(s.NumberAudioTracks, L"2");
    // A later child of the same name overwrites the field.
    EXPECT_EQ(s.TimeIn, L"5:6:7;8");
}

}  // namespace
}  // namespace snipwelltest
