// ListFileGroups and ListVolumeSets from crafted simulation records (and, for the volume sets,
// crafted archive-service answers), through the request port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "tests/support/ArchiveSimHarness.h"
#include "tests/system/SystemTestSupport.h"

namespace
{

// The (name, text) pairs of an element's children in document order, the form ChildTexts() returns
// and the expected lists use.
typedef std::vector<std::pair<std::string, std::string>> Children;

// Every expected FreeSpace is this declared value, so a reply that carries it shows the free space
// came from the simulated volume state.
const uint64_t kDeclaredFree = 987654321;

class GroupSetListings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestHome::Get();
        // Tests change this state before calling Start, which hands it to the simulated volume.
        state = SimVolumeState::Default();
        state.freeSpace = (int64_t)kDeclaredFree;
    }
    void TearDown() override
    {
        // The conversation is connected to the engine's port, so it is closed before the engine
        // goes.
        conversation.reset();
        engine.reset();
    }
    // The volume E: with the state, the folders the groups store into, and the engine.
    void Start()
    {
        archive.AddArchiveVolume(L'E', state);
        // These files make the folders Media and Clips exist, so folder patterns under them have a
        // free space to read; no folder Gone is made.
        archive.WriteFile(L'E', "Media/a.mxf", "a");
        archive.WriteFile(L'E', "Clips/b.mxf", "b");
        engine = std::make_unique<SystemEngine>();
        ASSERT_TRUE(engine->configured.IsOK()) << Describe(engine->configured);
        conversation = std::make_unique<Conversation>(engine->Port());
    }
    // text, when given, receives the raw reply so a test can print it with a failed expectation.
    XmlElement Ask(const std::string& document, std::string* text = nullptr)
    {
        XmlElement reply;
        std::string received;
        EXPECT_TRUE(conversation->Ask(document, reply, &received)) << received;
        if (text)
            *text = received;
        return reply;
    }

    SimVolumeState state;
    ArchiveSimHarness archive;
    std::unique_ptr<SystemEngine> engine;
    std::unique_ptr<Conversation> conversation;
};

// Every group made here excludes "*.tmp"; the flush times default to 0.
SimFileGroup Group(const std::string& name, const std::string& include, bool archives, uint32_t readFlush = 0,
                   uint32_t writeFlush = 0)
{
    SimFileGroup group;
    group.name = name;
    group.include = include;
    group.exclude = "*.tmp";
    group.archive = archives;
    group.readFlushTime = readFlush;
    group.writeFlushTime = writeFlush;
    return group;
}

// ---- file groups ------------------------------------------------------------------------------------

struct GroupCase
{
    const char* name;
    SimFileGroup group;
    // The expected child (name, text) pairs of the one FileGroup element, in order.
    Children expected;
};

void PrintTo(const GroupCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileGroupElement : public GroupSetListings, public ::testing::WithParamInterface<GroupCase>
{
};

TEST_P(FileGroupElement, CarriesTheRecordsFieldsInOrder)
{
    const GroupCase& c = GetParam();
    state.fileGroups = {c.group};
    Start();
    XmlElement reply = Ask("<Request><ListFileGroups/></Request>");
    ASSERT_EQ(reply.name, "Response");
    // Exactly one child, and it is a FileGroup: nothing else is written around the record.
    ASSERT_EQ(reply.ChildNames(), std::vector<std::string>{"FileGroup"});
    EXPECT_EQ(reply.children[0].ChildTexts(), c.expected);
}

const std::string kFree = std::to_string(kDeclaredFree);

SimFileGroup Fragmented()
{
    // A negative fragment size is listed unchanged as "-5".
    SimFileGroup group = Group("Media", "\\Media\\...\\*", true, 0, 1);
    group.fragmentSize = -5;
    group.volumeSet = "Default";
    return group;
}

INSTANTIATE_TEST_SUITE_P(
    Records, FileGroupElement,
    ::testing::Values(
        // A folder pattern: the free space of that folder; flush times 0 and 1 have names.
        GroupCase{"FolderPatternNeverAndImmediate",
                  Fragmented(),
                  {{"Name", "Media"},
                   {"Archive", "true"},
                   {"FragmentSize", "-5"},
                   {"IncludePath", "\\Media\\...\\*"},
                   {"ExcludePath", "*.tmp"},
                   {"ReadFlushTime", "Never"},
                   {"WriteFlushTime", "Immediate"},
                   {"VolumeSet", "Default"},
                   {"FreeSpace", kFree}}},
        // "*": the free space of the archive root; other flush times are numbers.
        GroupCase{"WholeArchiveNumberedFlushTimes",
                  Group("All", "*", true, 30, 4294967295u),
                  {{"Name", "All"},
                   {"Archive", "true"},
                   {"FragmentSize", "0"},
                   {"IncludePath", "*"},
                   {"ExcludePath", "*.tmp"},
                   {"ReadFlushTime", "30"},
                   {"WriteFlushTime", "4294967295"},
                   {"VolumeSet", "Default"},
                   {"FreeSpace", kFree}}},
        // Not archiving: no flush times; a pattern without "...": no free space.
        GroupCase{"NotArchivingNoPattern",
                  Group("Scratch", "\\Scratch\\*.tmp", false, 30, 30),
                  {{"Name", "Scratch"},
                   {"Archive", "false"},
                   {"FragmentSize", "0"},
                   {"IncludePath", "\\Scratch\\*.tmp"},
                   {"ExcludePath", "*.tmp"},
                   {"VolumeSet", "Default"}}},
        // Forward separators and no leading one still name a folder.
        GroupCase{"ForwardSeparators",
                  Group("Clips", "Clips/.../*", false),
                  {{"Name", "Clips"},
                   {"Archive", "false"},
                   {"FragmentSize", "0"},
                   {"IncludePath", "Clips/.../*"},
                   {"ExcludePath", "*.tmp"},
                   {"VolumeSet", "Default"},
                   {"FreeSpace", kFree}}}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

// The three groups are given in an order that is not alphabetical, so the reply's matching order
// can only come from the records' order.
TEST_F(GroupSetListings, FileGroupsInTheOrderReturned)
{
    state.fileGroups = {Group("Media", "\\Media\\...\\*", true), Group("All", "*", true),
                        Group("Scratch", "\\Scratch\\*.tmp", false)};
    Start();
    XmlElement reply = Ask("<Request><ListFileGroups/></Request>");
    ASSERT_EQ(reply.name, "Response");
    std::vector<std::string> names;
    for (const XmlElement* group : reply.Children("FileGroup"))
        names.push_back(group->ChildText("Name"));
    EXPECT_EQ(names, (std::vector<std::string>{"Media", "All", "Scratch"}));
    // The count also checks that the reply holds nothing besides the three FileGroup elements.
    EXPECT_EQ(reply.children.size(), 3u);
}

TEST_F(GroupSetListings, EmptyArchiveStillAnswers)
{
    // Groups, volume sets and volumes are all cleared, so both listings have no record to read.
    state.fileGroups.clear();
    state.volumeSets.clear();
    state.volumes.clear();
    Start();
    for (const char* request : {"<Request><ListFileGroups/></Request>", "<Request><ListVolumeSets/></Request>"})
    {
        SCOPED_TRACE(request);
        std::string text;
        XmlElement reply = Ask(request, &text);
        EXPECT_EQ(reply.name, "Response") << text;
        // An empty archive answers with an empty Response, not a Fault.
        EXPECT_TRUE(reply.children.empty()) << text;
    }
}

TEST_F(GroupSetListings, SelectedFileGroupsCarryTheirVariables)
{
    state.fileGroups = {Group("Media", "\\Media\\...\\*", true), Group("All", "*", true)};
    Start();
    // "All" is selected with two variables, "Media" by a Name child element instead of an
    // attribute, then "All" again without variables.
    XmlElement reply = Ask(
        "<Request><ListFileGroups>"
        "<FileGroup Name=\"All\"><Variable Name=\"Site\" Select=\"North\"/><Variable Name=\"Bay\" Select=\"3\"/>"
        "</FileGroup>"
        "<FileGroup><Name>Media</Name></FileGroup>"
        "<FileGroup Name=\"All\"/>"
        "</ListFileGroups></Request>");
    ASSERT_EQ(reply.name, "Response");
    // Selection order; a name selected twice is written twice; nothing else.
    std::vector<const XmlElement*> groups = reply.Children("FileGroup");
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(reply.children.size(), 3u);
    EXPECT_EQ(groups[0]->ChildText("Name"), "All");
    EXPECT_EQ(groups[1]->ChildText("Name"), "Media");
    EXPECT_EQ(groups[2]->ChildText("Name"), "All");

    // The variables are inside the entry's element, in name order, after its fields.
    std::vector<const XmlElement*> variables = groups[0]->Children("Variable");
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables[0]->ChildTexts(), (Children{{"Bay", "3"}}));
    EXPECT_EQ(variables[1]->ChildTexts(), (Children{{"Site", "North"}}));
    EXPECT_EQ(groups[0]->children.back().name, "Variable");
    // With two Variable elements at the end, the element three from the end is the entry's last
    // field, FreeSpace.
    EXPECT_EQ(groups[0]->children[groups[0]->children.size() - 3].name, "FreeSpace");
    EXPECT_TRUE(groups[1]->Children("Variable").empty());
    EXPECT_TRUE(groups[2]->Children("Variable").empty());
}

TEST_F(GroupSetListings, MissingSelectedGroupFaultsAfterTheGroupsBeforeIt)
{
    state.fileGroups = {Group("Media", "\\Media\\...\\*", true), Group("All", "*", true)};
    Start();
    // "Nope" is not among the records; "Media" after it is never reached.
    XmlElement reply = Ask(
        "<Request><ListFileGroups><FileGroup Name=\"All\"/><FileGroup Name=\"Nope\"/><FileGroup Name=\"Media\"/>"
        "</ListFileGroups></Request>");
    ASSERT_EQ(reply.name, "Fault");
    EXPECT_EQ(reply.ChildText("Event"), std::to_string(0xC00007D2u));
    EXPECT_NE(reply.ChildText("Message").find("Nope"), std::string::npos) << reply.ChildText("Message");
    EXPECT_EQ(reply.ChildText("Module"), "XMLRequest");
    std::vector<const XmlElement*> groups = reply.Children("FileGroup");
    ASSERT_EQ(groups.size(), 1u);
    // The Fault still carries the entries listed before the missing one, here only "All".
    EXPECT_EQ(groups[0]->ChildText("Name"), "All");
}

TEST_F(GroupSetListings, UnreadableFreeSpaceFaultsAfterTheGroupsBeforeIt)
{
    // Gone's folder pattern names a folder Start never writes, so its free space cannot be read;
    // "Media" after it is not listed.
    state.fileGroups = {Group("All", "*", true), Group("Gone", "\\Gone\\...\\*", true), Group("Media", "*", true)};
    Start();
    XmlElement reply = Ask("<Request><ListFileGroups/></Request>");
    ASSERT_EQ(reply.name, "Fault");
    EXPECT_EQ(reply.ChildText("Event"), std::to_string(0xC0000BB8u));
    EXPECT_EQ(reply.ChildText("Module"), "XMLRequest");
    std::vector<const XmlElement*> groups = reply.Children("FileGroup");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->ChildText("Name"), "All");
}

// ---- control-code failures ------------------------------------------------------------------------

struct ControlFailureCase
{
    const char* name;
    const char* request;
    DWORD code;
    bool throughService;  // the fake archive service fails it (else a switch of the volume)
};

void PrintTo(const ControlFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class GroupSetControlFailure : public GroupSetListings, public ::testing::WithParamInterface<ControlFailureCase>
{
};

TEST_P(GroupSetControlFailure, IsTheReply)
{
    const ControlFailureCase& c = GetParam();
    const DWORD error = 1117;  // ERROR_IO_DEVICE
    // Group control codes are failed by a switch in the volume state, which must be in place
    // before Start; set codes are failed by the engine's fake service, which exists only after
    // Start.
    if (!c.throughService)
    {
        SimSwitch failing;
        failing.code = c.code;
        failing.error = error;
        state.switches = {failing};
    }
    Start();
    if (c.throughService)
        engine->service.Fail(c.code, error);
    XmlElement reply = Ask(c.request);
    ASSERT_EQ(reply.name, "Fault");
    // The Fault's Code is the error the failing call gave, and no partial listing comes with it.
    EXPECT_EQ(reply.ChildText("Code"), std::to_string(error));
    EXPECT_TRUE(reply.Children("FileGroup").empty());
    EXPECT_TRUE(reply.Children("VolumeSet").empty());
}

INSTANTIATE_TEST_SUITE_P(
    GroupSetListings, GroupSetControlFailure,
    ::testing::Values(ControlFailureCase{"GroupCount", "<Request><ListFileGroups/></Request>", 0x93010, false},
                      ControlFailureCase{"GroupRecords", "<Request><ListFileGroups/></Request>", 0x93014, false},
                      ControlFailureCase{"SetCount", "<Request><ListVolumeSets/></Request>", 0x93030, true},
                      ControlFailureCase{"SetRecords", "<Request><ListVolumeSets/></Request>", 0x93034, true}),
    [](const ::testing::TestParamInfo<ControlFailureCase>& info) { return std::string(info.param.name); });

// ---- volume sets ------------------------------------------------------------------------------------

TEST_F(GroupSetListings, VolumeSetCarriesTheRecordsFieldsInOrder)
{
    SimVolumeSet set;
    set.number = 1;
    set.name = "Vault";
    set.identity = "VS-VAULT";
    set.mediaReplicas = 1;
    set.concurrentWrites = 3;
    set.fragmentSize = 1048576;
    set.physicalBlockSize = 262144;
    set.compressed = true;
    set.groupedReplicas = true;
    set.unusedCapacity = 0.25;
    // 1e20 is written in exponent form, "1e+20".
    set.newVolumeCapacity = 1e20;
    set.writeOnce = true;
    set.capacity = 1099511627776ull;
    set.replicationFlags = 7;  // ignored with a single replica
    state.volumeSets = {set};
    // A copy of the default state's first volume with a new number and label; with both volumes,
    // NumVolumes reads 2.
    SimVolume second = state.volumes[0];
    second.number = 2;
    second.label = "VOL0002";
    state.volumes.push_back(second);
    Start();

    XmlElement reply = Ask("<Request><ListVolumeSets/></Request>");
    ASSERT_EQ(reply.name, "Response");
    ASSERT_EQ(reply.ChildNames(), std::vector<std::string>{"VolumeSet"});
    // Deferred and WriteIfNoMediaAvailable are not set on the record here and read "false".
    EXPECT_EQ(reply.children[0].ChildTexts(), (Children{{"Name", "Vault"},
                                                        {"Identity", "VS-VAULT"},
                                                        {"MediaReplicas", "1"},
                                                        {"ConcurrentWrites", "3"},
                                                        {"FragmentSize", "1048576"},
                                                        {"PhysicalBlockSize", "262144"},
                                                        {"Compressed", "true"},
                                                        {"Deferred", "false"},
                                                        {"GroupedReplicas", "true"},
                                                        {"WriteIfNoMediaAvailable", "false"},
                                                        {"UnusedCapacity", "0.25"},
                                                        {"NewVolumeCapacity", "1e+20"},
                                                        {"WriteOnce", "true"},
                                                        {"Capacity", "1099511627776"},
                                                        {"NumVolumes", "2"}}));
}

struct StrategyCase
{
    const char* name;
    uint32_t replicas;
    uint32_t flags;
    uint32_t period;
    int64_t volume;
    bool present;
    std::string text;
    // Whether a ReplicationStrategy element is expected, and if so its text and child pairs.
    Children children;
};

void PrintTo(const StrategyCase& c, std::ostream* os)
{
    *os << c.name;
}

class VolumeSetReplication : public GroupSetListings, public ::testing::WithParamInterface<StrategyCase>
{
};

TEST_P(VolumeSetReplication, FollowsTheFlags)
{
    const StrategyCase& c = GetParam();
    // The default state's first volume set is changed in place, so the reply lists just that one
    // set.
    SimVolumeSet& set = state.volumeSets[0];
    set.mediaReplicas = c.replicas;
    set.replicationFlags = c.flags;
    set.replicationPeriod = c.period;
    set.replicationVolume = c.volume;
    Start();
    XmlElement reply = Ask("<Request><ListVolumeSets/></Request>");
    ASSERT_EQ(reply.Children("VolumeSet").size(), 1u);
    const XmlElement& volumeSet = reply.children[0];
    const XmlElement* strategy = volumeSet.Child("ReplicationStrategy");
    // Only the single-replica case expects no ReplicationStrategy, even though its flags are set.
    ASSERT_EQ(strategy != nullptr, c.present);
    if (!strategy)
        return;
    // Right after ConcurrentWrites.
    EXPECT_EQ(volumeSet.children[4].name, "ReplicationStrategy");
    EXPECT_EQ(strategy->text, c.text);
    EXPECT_EQ(strategy->ChildTexts(), c.children);
}

// Traced through the cases: flag 1 gives the text "Immediate" and wins over 2; 2 adds Periodic
// with the period; 4 adds Volume with the signed volume (-7 stays negative); 0 leaves an empty
// element.
INSTANTIATE_TEST_SUITE_P(
    Flags, VolumeSetReplication,
    ::testing::Values(StrategyCase{"OneReplica", 1, 1, 0, 0, false, "", {}},
                      StrategyCase{"Immediate", 2, 1, 0, 0, true, "Immediate", {}},
                      StrategyCase{"Periodic", 2, 2, 60, 0, true, "", {{"Periodic", "60"}}},
                      StrategyCase{"ImmediateWinsOverPeriodic", 2, 3, 60, 0, true, "Immediate", {}},
                      StrategyCase{"NoFlags", 2, 0, 0, 0, true, "", {}},
                      StrategyCase{"PeriodicPerVolume", 3, 6, 15, -7, true, "", {{"Periodic", "15"}, {"Volume", "-7"}}},
                      StrategyCase{"PerVolumeOnly", 2, 4, 0, 9, true, "", {{"Volume", "9"}}}),
    [](const ::testing::TestParamInfo<StrategyCase>& info) { return std::string(info.param.name); });

TEST_F(GroupSetListings, SelectedVolumeSetsCarryTheirVariablesAndAMissingOneFaults)
{
    // A second set copied from the first with a new number and name, so the two can be selected
    // apart.
    SimVolumeSet other = state.volumeSets[0];
    other.number = 2;
    other.name = "Offsite";
    state.volumeSets.push_back(other);
    Start();

    XmlElement reply = Ask(
        "<Request><ListVolumeSets><VolumeSet Name=\"Offsite\"><Variable Name=\"Tier\" Select=\"cold\"/></VolumeSet>"
        "<VolumeSet Name=\"Default\"/></ListVolumeSets></Request>");
    ASSERT_EQ(reply.name, "Response");
    std::vector<const XmlElement*> sets = reply.Children("VolumeSet");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]->ChildText("Name"), "Offsite");
    EXPECT_EQ(sets[1]->ChildText("Name"), "Default");
    ASSERT_EQ(sets[0]->Children("Variable").size(), 1u);
    EXPECT_EQ(sets[0]->Child("Variable")->ChildTexts(), (Children{{"Tier", "cold"}}));
    EXPECT_TRUE(sets[1]->Children("Variable").empty());

    // "Default" exists and "Lost" does not, so the Fault carries "Default" and names "Lost".
    XmlElement fault = Ask(
        "<Request><ListVolumeSets><VolumeSet Name=\"Default\"/><VolumeSet Name=\"Lost\"/></ListVolumeSets></Request>");
    ASSERT_EQ(fault.name, "Fault");
    EXPECT_EQ(fault.ChildText("Event"), std::to_string(0xC00007D3u));
    EXPECT_NE(fault.ChildText("Message").find("Lost"), std::string::npos);
    EXPECT_EQ(fault.ChildText("Module"), "XMLRequest");
    ASSERT_EQ(fault.Children("VolumeSet").size(), 1u);
    EXPECT_EQ(fault.Children("VolumeSet")[0]->ChildText("Name"), "Default");
}

// ---- crafted archive-service answers ----------------------------------------------------------------

std::vector<BYTE> Count(uint32_t count)
{
    // Four bytes of the count in the machine's own byte order.
    std::vector<BYTE> bytes(4);
    std::memcpy(bytes.data(), &count, 4);
    return bytes;
}

void PutText(std::vector<BYTE>& record, size_t offset, const std::string& text)
{
    // Each character goes into the low byte of a two-byte unit; the high bytes stay the zeroes the
    // record was filled with, so only single-byte characters are written correctly.
    for (size_t i = 0; i < text.size(); ++i)
        record[offset + 2 * i] = (BYTE)text[i];
}

TEST_F(GroupSetListings, VolumeSetRecordsAreReadOnlyAsFarAsTheAnswerGoes)
{
    Start();
    // Three announced, one returned; its name fills the whole field without a terminator.
    std::vector<BYTE> record(352, 0);
    // 64 characters fill bytes 8 to 135, right up to offset 136 where "ID" starts, so no zero unit
    // ends the name.
    const std::string fullName(64, 'N');
    PutText(record, 8, fullName);
    PutText(record, 136, "ID");
    record[264] = 1;
    // The count answer announces three records, while the records answer holds only one.
    engine->service.Answer(0x93030, Count(3));
    engine->service.Answer(0x93034, record);

    XmlElement reply = Ask("<Request><ListVolumeSets/></Request>");
    ASSERT_EQ(reply.name, "Response");
    ASSERT_EQ(reply.Children("VolumeSet").size(), 1u);
    EXPECT_EQ(reply.children[0].ChildText("Name"), fullName);
    EXPECT_EQ(reply.children[0].ChildText("Identity"), "ID");
    ASSERT_EQ(engine->service.Requests(0x93034).size(), 1u);
    // 3 × 352 = 1056: the buffer was sized from the announced count, yet only the one returned
    // record was listed.
    EXPECT_EQ(engine->service.Requests(0x93034)[0].outLength, 3u * 352);
}

TEST_F(GroupSetListings, AnAbsurdCountIsRefusedBeforeAnythingIsAllocated)
{
    Start();
    // A large count and the largest one; each must be refused with a Fault.
    for (uint32_t count : {0x00FFFFFFu, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(count);
        engine->service.Answer(0x93030, Count(count));
        XmlElement reply = Ask("<Request><ListVolumeSets/></Request>");
        ASSERT_EQ(reply.name, "Fault");
        EXPECT_EQ(reply.ChildText("Event"), std::to_string(0xC0000BC0u));
        EXPECT_EQ(reply.ChildText("Module"), "XMLRequest");
    }
    // Neither count led to a request for the records.
    EXPECT_TRUE(engine->service.Requests(0x93034).empty());
}

}  // namespace
