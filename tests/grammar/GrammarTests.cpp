// The request grammar: documents -> request kind and fields, or the event and parameters of the
// failure; file lists, hashes, variables; the add-in pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#include "core/DBInterface.h"
#include "tests/request/RequestTestSupport.h"

namespace
{

// Keeps the request alive after the parse, whether or not it succeeded, so a test can still read
// its fields, pending stages or document, and can release it to watch the add-in instances end.
struct ParseResult
{
    std::shared_ptr<CXMLRequest> request;
    CStatus status;
};

// Loads one request document through a fresh CXMLRequest bound to the given engine; the status is
// returned rather than asserted, so good and bad cases share this helper.
ParseResult Parse(CRequestEngine* engine, const std::string& xml)
{
    ParseResult result;
    result.request = std::make_shared<CXMLRequest>(engine, nullptr);
    result.status = result.request->LoadRequest(xml.data(), xml.size());
    return result;
}

// Object names in list order, so comparing them also checks the order in which the grammar added
// the objects.
std::vector<std::wstring> Names(const std::list<CFileObject>& objects)
{
    std::vector<std::wstring> names;
    for (const CFileObject& object : objects)
        names.push_back(object.GetObjectName());
    return names;
}

// Fixture that owns one TestEngine per test; the parameterised suites below all derive from it.
class GrammarTest : public ::testing::Test
{
protected:
    // A badly configured engine would make every case fail for the wrong reason, so the test stops
    // here and describes the configuration status.
    void SetUp() override { ASSERT_TRUE(engine.configured.IsOK()) << Describe(engine.configured); }
    // Written as ::Parse to reach the free function, because inside the class the member's own
    // name hides it.
    ParseResult Parse(const std::string& xml) { return ::Parse(engine.engine.get(), xml); }
    TestEngine engine;
};

// ---- documents that parse ---------------------------------------------------------------------

struct GoodCase
{
    // Used only to label the case in failure output, through PrintTo.
    const char* name;
    std::string xml;
    // Compared with the request's RequestType.
    int32_t kind;
    // Whether the request should carry a job id; when true, the id's shape is checked as well.
    bool job;
    // Extra field checks; null when the kind and the job flag say enough.
    std::function<void(CXMLRequest&)> check;
};

// Lets GoogleTest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const GoodCase& c, std::ostream* os)
{
    *os << c.name;
}

class GoodDocuments : public GrammarTest, public ::testing::WithParamInterface<GoodCase>
{
};

TEST_P(GoodDocuments, GiveKindAndFields)
{
    const GoodCase& c = GetParam();
    ParseResult parsed = Parse(c.xml);
    // The lines below dereference the request's fields, so a failed parse ends the case here.
    ASSERT_TRUE(parsed.status.IsOK()) << Describe(parsed.status);
    CXMLRequest& request = *parsed.request;
    EXPECT_EQ(request.RequestType, c.kind);
    EXPECT_EQ(request.HasJobID(), c.job);
    // Having no job and having an empty job id must agree.
    EXPECT_EQ(request.GetJobID().empty(), !c.job);
    if (c.job)
    {
        // "%8.8X-%8.8X-%2.2X-%8.8X" with the archive number first.
        std::wstring id = request.GetJobID();
        // For the format above, 8 + 1 + 8 + 1 + 2 + 1 + 8 = 29 characters.
        EXPECT_EQ(id.size(), 29u);
        // The first eight-digit field and its dash make nine characters, and they are the same for
        // every case run on this engine.
        EXPECT_EQ(id.substr(0, 9), L"00C0FFEE-");
        // The response reports the same id as the request.
        EXPECT_EQ(request.GetResponse().GetJobID(), id);
    }
    if (c.check)
        c.check(request);
}

// One file entry in two forms, with the URL as an attribute and as a child element; cases append
// it wherever they need a file list and expect the names a.mxf and b.mxf.
const std::string kFiles = "<File FileUrl=\"ftp://media/clips/a.mxf\"/><File><FileUrl>ftp://media/clips/b.mxf</FileUrl></File>";

// No name generator is given, so GoogleTest names these cases by index; PrintTo puts the readable
// name into messages.
INSTANTIATE_TEST_SUITE_P(
    Grammar, GoodDocuments,
    ::testing::Values(
        GoodCase{"ArchiveWithTwoFiles",
                 "<Request><Archive Priority=\"7\"><ArchivePath>News</ArchivePath><ExternalID>ext-1</ExternalID>" + kFiles +
                     "</Archive></Request>",
                 REQUEST_ARCHIVE, true,
                 [](CXMLRequest& r) {
                     EXPECT_EQ(r.Priority, 7);
                     EXPECT_EQ(r.ArchivePath, L"News");
                     EXPECT_EQ(r.GetExternalID(), L"ext-1");
                     EXPECT_EQ(r.GetResponse().GetExternalID(), L"ext-1");
                     // Each name is the last segment of its URL, in document order.
                     EXPECT_EQ(Names(r.FileObjects), (std::vector<std::wstring>{L"a.mxf", L"b.mxf"}));
                     EXPECT_EQ(r.ProtocolID, L"ftp");
                     // Both files use ftp, so the request has a single source.
                     EXPECT_FALSE(r.HasSeveralSources());
                 }},
        GoodCase{"ElementNamesWithoutCase", "<Request><archive Priority=\"1\" ArchivePath=\"x\">" + kFiles + "</archive></Request>",
                 REQUEST_ARCHIVE, true, nullptr},
        GoodCase{"MoveAsArchive", "<Request><MOVE Priority=\"2\" ArchivePath=\"x\">" + kFiles + "</MOVE></Request>",
                 REQUEST_MOVE, true, nullptr},
        GoodCase{"ArchivePathSlashesBecomeBackslashes",
                 "<Request><Archive Priority=\"1\" ArchivePath=\"a/b/c\">" + kFiles + "</Archive></Request>",
                 REQUEST_ARCHIVE, true, [](CXMLRequest& r) { EXPECT_EQ(r.ArchivePath, L"a\\b\\c"); }},
        GoodCase{"SecondRequestElementIgnored", "<Request><Echo/><Nothing/><Archive/></Request>", REQUEST_ECHO, false,
                 nullptr},
        GoodCase{"UnknownElementBeforeIsSkipped", "<Request><Hello/><!-- c --><Nothing/></Request>", REQUEST_NOTHING,
                 false, nullptr},
        GoodCase{"ReplySheetsWithoutCaseBeforeTheElement",
                 "<Request><onresponse> Styled </onresponse><ONFAULT>Faulty</ONFAULT><Echo/>"
                 "<OnResponse>Late</OnResponse></Request>",
                 REQUEST_ECHO, false,
                 [](CXMLRequest& r) {
                     EXPECT_EQ(r.GetOnResponse(), L"Styled");  // the one after the element is not read
                     EXPECT_EQ(r.GetOnFault(), L"Faulty");
                 }},
        GoodCase{"EchoDropsOnSubmission", "<Request><Echo OnSubmission=\"Next\" OnSuccess=\"Done\"/></Request>",
                 REQUEST_ECHO, false,
                 [](CXMLRequest& r) {
                     EXPECT_EQ(r.GetOnSubmission(), L"");
                     EXPECT_EQ(r.GetOnSuccess(), L"Done");
                 }},
        GoodCase{"GetStatusByExternalID", "<Request><GetStatus ExternalID=\"mine\"/></Request>", REQUEST_GET_STATUS,
                 false,
                 [](CXMLRequest& r) {
                     EXPECT_EQ(r.GetExternalID(), L"mine");
                     EXPECT_EQ(r.JobID, L"");
                 }},
        GoodCase{"CancelJobByJobID", "<Request><CancelJob><JobID> J-1 </JobID></CancelJob></Request>",
                 REQUEST_CANCEL_JOB, false, [](CXMLRequest& r) { EXPECT_EQ(r.JobID, L"J-1"); }},
        GoodCase{"SearchColumnsInOrder",
                 "<Request><SearchObjects Query=\"q\" Result=\"Objects\" ObjectsPerRequest=\"5\" ObjectsStartIndex=\"3\""
                 " ObjectsMaxCount=\"2\"><Column Name=\"Size DESC\"/><Column><Name>Path</Name><Name>Date  ASC</Name></Column>"
                 "<Column>Kind</Column></SearchObjects></Request>",
                 REQUEST_SEARCH_OBJECTS, true,
                 [](CXMLRequest& r) {
                     EXPECT_EQ(r.Query, L"q");
                     EXPECT_EQ(r.RowNameColumn, L"Objects");
                     // The Result attribute adds a leading column with the order "*"; every other
                     // column splits at whitespace into name and order, so "Date  ASC" with two
                     // spaces gives Date and ASC, and a column with no order gets an empty one.
                     SEARCH_COLUMNS expected{{L"Objects", L"*"}, {L"Size", L"DESC"}, {L"Path", L""},
                                             {L"Date", L"ASC"}, {L"Kind", L""}};
                     EXPECT_EQ(r.SearchColumns, expected);
                     // The three counts are taken from their attributes as given.
                     EXPECT_EQ(r.ObjectsPerRequest, 5);
                     EXPECT_EQ(r.ObjectsStartIndex, 3);
                     EXPECT_EQ(r.ObjectsMaxCount, 2);
                 }},
        GoodCase{"ListObjectsDefaults", "<Request><ListObjects ArchivePath=\"\"/></Request>", REQUEST_LIST_OBJECTS, true,
                 [](CXMLRequest& r) { EXPECT_EQ(r.ObjectsPerRequest, 256); }},
        GoodCase{"ListJobsIsAJob", "<Request><ListJobs/></Request>", REQUEST_LIST_JOBS, true, nullptr},
        GoodCase{"ListFileGroupsTakesChildElements",
                 "<Request><ListFileGroups><OnSuccess>Next</OnSuccess><JobVariable Name=\"j\" Select=\"1\"/>"
                 "<FileGroup Name=\"Media\"><Variable Name=\"v\" Select=\"1\"/></FileGroup>"
                 "<FileGroup><Name>A</Name><ID>B</ID></FileGroup><VolumeSet Name=\"NotAGroup\"/>"
                 "</ListFileGroups></Request>",
                 REQUEST_LIST_FILE_GROUPS, false,
                 [](CXMLRequest& r) {
                     EXPECT_EQ(r.GetOnSuccess(), L"Next");
                     // The selection names in order: "Media" from an attribute, then "A" and "B"
                     // from the second group's Name and ID children.
                     std::vector<std::wstring> names;
                     for (const auto& entry : r.GetSelection())
                         names.push_back(entry.first);
                     // Only FileGroup children give entries (a JobVariable with a Name does not).
                     EXPECT_EQ(names, (std::vector<std::wstring>{L"Media", L"A", L"B"}));
                     // Variables belong to the FileGroup that holds them.
                     EXPECT_EQ(r.GetSelection().front().second, (VARIABLE_MAP{{L"v", L"1"}}));
                 }},
        GoodCase{"ListVolumeSetsById", "<Request><ListVolumeSets><VolumeSet ID=\"7\"/></ListVolumeSets></Request>",
                 REQUEST_LIST_VOLUME_SETS, false,
                 [](CXMLRequest& r) {
                     ASSERT_EQ(r.GetSelection().size(), 1u);
                     // A VolumeSet given only by ID is selected by that ID.
                     EXPECT_EQ(r.GetSelection().front().first, L"7");
                 }},
        GoodCase{"DeleteWithoutNamesHasOneEmptyObject", "<Request><Delete Priority=\"3\" ArchivePath=\"a\"/></Request>",
                 REQUEST_DELETE, true,
                 [](CXMLRequest& r) {
                     // A Delete with no name still gets one object, whose name is empty.
                     ASSERT_EQ(r.FileObjects.size(), 1u);
                     EXPECT_EQ(r.FileObjects.front().GetObjectName(), L"");
                     EXPECT_EQ(r.Priority, 3);
                 }},
        GoodCase{"ObjectExistsIsNoJob", "<Request><ObjectExists ArchivePath=\"a\" AssetName=\"Clip\"/></Request>",
                 REQUEST_OBJECT_EXISTS, false,
                 [](CXMLRequest& r) { EXPECT_EQ(Names(r.FileObjects), std::vector<std::wstring>{L"Clip"}); }},
        GoodCase{"ObjectLocation", "<Request><ObjectLocation ArchivePath=\"a\" ArchiveGUID=\"G1\"/></Request>",
                 REQUEST_OBJECT_LOCATION, false,
                 [](CXMLRequest& r) { EXPECT_EQ(r.FileObjects.front().GetArchiveGUID(), L"G1"); }},
        GoodCase{"SystemStatusShutdown", "<Request><!-- first --><SystemStatus/></Request>", REQUEST_SYSTEM_STATUS,
                 false, nullptr},
        GoodCase{"Shutdown", "<Request><Shutdown/></Request>", REQUEST_SHUTDOWN, false, nullptr},
        GoodCase{"FtpInTwoCasesIsOneProtocol",
                 "<Request><Archive Priority=\"1\" ArchivePath=\"x\"><File FileUrl=\"ftp://h/a.mxf\"/>"
                 "<File FileUrl=\"FTP://h/b.mxf\"/></Archive></Request>",
                 REQUEST_ARCHIVE, true,
                 [](CXMLRequest& r) {
                     // FTP and ftp count as one protocol, reported in lower case; with no ServerID
                     // the server item stays empty.
                     EXPECT_EQ(r.ProtocolID, L"ftp");
                     EXPECT_EQ(r.ServerItemID, L"");
                 }},
        GoodCase{"MixedProtocolsWithServerID",
                 "<Request><Archive Priority=\"1\" ArchivePath=\"x\" ServerID=\"Omneon\"><File FileUrl=\"ftp://h/a.mxf\"/>"
                 "<File FileUrl=\"cifs://h/b.mxf\"/></Archive></Request>",
                 REQUEST_ARCHIVE, true,
                 [](CXMLRequest& r) {
                     // Two protocols leave ProtocolID empty; a ServerID is then required (see
                     // MixedProtocolsWithoutServerID) and is kept as the server item.
                     EXPECT_EQ(r.ProtocolID, L"");
                     EXPECT_TRUE(r.HasSeveralSources());
                     EXPECT_EQ(r.ServerItemID, L"Omneon");
                 }},
        GoodCase{"AssetWithServerID",
                 "<Request><Archive Priority=\"1\" ArchivePath=\"x\" AssetName=\"News\" ServerPath=\"/media\""
                 " ServerID=\"S\"/></Request>",
                 REQUEST_ARCHIVE, true,
                 [](CXMLRequest& r) {
                     ASSERT_EQ(r.FileObjects.size(), 1u);
                     // AssetName with no file entries gives a single asset object named after it.
                     EXPECT_TRUE(r.FileObjects.front().IsAsset());
                     EXPECT_EQ(r.FileObjects.front().GetObjectName(), L"News");
                     EXPECT_EQ(r.ServerPath, L"/media");
                 }},
        GoodCase{"ClipWithTwoFileNames",
                 "<Request><Archive Priority=\"1\" ArchivePath=\"x\" AssetName=\"Clip1\" ServerPath=\"/media\" ServerID=\"S\">"
                 "<FileName>clip1/video.mxf</FileName><FileName FileName=\"audio.wav\"/></Archive></Request>",
                 REQUEST_ARCHIVE, true,
                 [](CXMLRequest& r) {
                     // The asset object comes first, then one object per FileName in document
                     // order.
                     EXPECT_EQ(Names(r.FileObjects), (std::vector<std::wstring>{L"Clip1", L"clip1/video.mxf", L"audio.wav"}));
                     // Each FileName splits into folder and name at its slash; a name with no
                     // slash gets an empty folder.
                     CFileObject::ESSENCE_FILES expected{{L"clip1", L"video.mxf"}, {L"", L"audio.wav"}};
                     EXPECT_EQ(r.FileObjects.front().GetEssenceFiles(), expected);
                 }},
        GoodCase{"RestoreWithFileNamesAndLocalNames",
                 "<Request><Restore Priority=\"1\" ArchivePath=\"x\" ServerPath=\"/out\" ServerID=\"S\">"
                 "<FileName ArchiveFileName=\"stored.mxf\" ServerFileName=\"sent.mxf\">a.mxf</FileName></Restore></Request>",
                 REQUEST_RESTORE, true,
                 [](CXMLRequest& r) {
                     ASSERT_EQ(r.FileObjects.size(), 1u);
                     // ArchiveFileName becomes the local name and ServerFileName the remote name;
                     // a FileName object is not an asset.
                     EXPECT_EQ(r.FileObjects.front().GetLocalName(), L"stored.mxf");
                     EXPECT_EQ(r.FileObjects.front().GetRemoteName(), L"sent.mxf");
                     EXPECT_FALSE(r.FileObjects.front().IsAsset());
                 }},
        GoodCase{"FileEntriesAndSearchMetadata",
                 "<Request><Archive Priority=\"1\" ArchivePath=\"x\"><Asset FileUrl=\"ftp://h/dir/Clip\">"
                 "<SearchMetadata><Column Name=\"Title\" Select=\"Evening\"/><Column><Name>Desk</Name><Select>Sport</Select>"
                 "</Column></SearchMetadata><FileHash><Algorithm>MD5</Algorithm><Hash>AB</Hash></FileHash>"
                 "<ArchiveFileName>Clip.mxf</ArchiveFileName></Asset></Archive></Request>",
                 REQUEST_ARCHIVE, true,
                 [](CXMLRequest& r) {
                     ASSERT_EQ(r.FileObjects.size(), 1u);
                     const CFileObject& object = r.FileObjects.front();
                     EXPECT_TRUE(object.IsAsset());
                     // Inside an Asset, the ArchiveFileName child sets the local name and FileHash
                     // sets the algorithm and value.
                     EXPECT_EQ(object.GetLocalName(), L"Clip.mxf");
                     EXPECT_EQ(object.GetHashAlgorithm(), L"MD5");
                     EXPECT_EQ(object.GetHashValue(), L"AB");
                     // Metadata keys are narrow strings and values wide; Column is read in both
                     // its attribute form and its child-element form.
                     CFileObject::METADATA expected{{"Desk", L"Sport"}, {"Title", L"Evening"}};
                     EXPECT_EQ(object.GetSearchMetadata(), expected);
                 }},
        GoodCase{"FileHashesSameTwiceAccepted",
                 "<Request><Archive Priority=\"1\" ArchivePath=\"x\">" + kFiles +
                     "<FileHash Algorithm=\"MD5\" FileName=\"a.mxf\">00FF</FileHash>"
                     "<FileHash Algorithm=\"MD5\" FileName=\"a.mxf\" Hash=\"00FF\"/><FileHash Algorithm=\"SHA1\" Hash=\"11\"/>"
                     "</Archive></Request>",
                 REQUEST_ARCHIVE, true,
                 [](CXMLRequest& r) {
                     // Hashes are keyed by file name, with an empty key for a hash that has no
                     // FileName; the second MD5 entry for a.mxf repeats the first exactly, so it
                     // is accepted and kept once.
                     CXMLRequest::FILE_HASHES expected{{L"", {L"SHA1", L"11"}}, {L"a.mxf", {L"MD5", L"00FF"}}};
                     EXPECT_EQ(r.FileHashes, expected);
                 }},
        GoodCase{"VariablesChildNameWins",
                 "<Request><Nothing><JobVariable Name=\"attr\"><Name> child </Name><Select> v </Select></JobVariable>"
                 "<RequestVariable Name=\"r\" Select=\"1\"/><RequestVariable><Name>s</Name></RequestVariable>"
                 "</Nothing></Request>",
                 REQUEST_NOTHING, false,
                 [](CXMLRequest& r) {
                     // The child Name wins over the attribute, and the name and value are both
                     // trimmed of spaces.
                     EXPECT_EQ(r.GetJobVariables(), (VARIABLE_MAP{{L"child", L"v"}}));
                     // A variable with no Select gets an empty value.
                     EXPECT_EQ(r.GetRequestVariables(), (VARIABLE_MAP{{L"r", L"1"}, {L"s", L""}}));
                 }}));

// ---- documents that fail ------------------------------------------------------------------------

struct BadCase
{
    // Used only to label the case, through PrintTo.
    const char* name;
    std::string xml;
    // Compared with ErrorEvent of the failed status.
    DWORD event;
    std::vector<std::wstring> params;  // the first parameters expected
    // Checked only when set; one case expects the class "HRESULT".
    const char* errorClass = nullptr;
};

void PrintTo(const BadCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadDocuments : public GrammarTest, public ::testing::WithParamInterface<BadCase>
{
};

TEST_P(BadDocuments, FailWithEventAndParameters)
{
    const BadCase& c = GetParam();
    ParseResult parsed = Parse(c.xml);
    // A bad document must never parse; the event and parameters checked below mean something only
    // on failure.
    ASSERT_FALSE(parsed.status.IsOK());
    EXPECT_EQ(parsed.status.ErrorEvent(), c.event) << Describe(parsed.status);
    // Only the listed leading parameters are compared, so a status may carry more; an empty list
    // checks the event alone.
    for (unsigned i = 0; i < c.params.size(); ++i)
        EXPECT_EQ(ParamOf(parsed.status, i), c.params[i]) << "parameter " << i;
    if (c.errorClass)
    {
        EXPECT_STREQ(parsed.status.ErrorClass(), c.errorClass);
    }
}

// An Archive start tag left open: each case appends its own attributes and then closes the tag, or
// adds ">" and child elements.
const std::string kArchive = "<Request><Archive Priority=\"1\" ArchivePath=\"x\" ";

INSTANTIATE_TEST_SUITE_P(
    Grammar, BadDocuments,
    ::testing::Values(
        BadCase{"RootIsNotRequest", "<Job><Echo/></Job>", 0xC00003E9, {L"Request"}},
        BadCase{"OnlyCommentsLastComment", "<Request>\n  <!-- nothing -->\n<!-- here --></Request>", 0xC00003EA,
                {L"#comment"}},
        BadCase{"OnlyCommentsLastText", "<Request><!-- nothing -->\n</Request>", 0xC00003EA, {L"#text"}},
        BadCase{"EmptyRoot", "<Request/>", 0xC00003EA, {L""}},
        BadCase{"UnknownElementOnly", "<Request><Hello/><!-- c --></Request>", 0xC00003EA, {L"Hello"}},
        BadCase{"BadVariableOnSkippedElement",
                "<Request><Hello><JobVariable Select=\"x\"/></Hello><Echo/></Request>", 0xC00003F0, {}},
        BadCase{"ArchiveWithoutPriority", "<Request><Archive ArchivePath=\"x\"/></Request>", 0xC00003E9, {L"Priority"}},
        BadCase{"PriorityNotANumber", "<Request><Archive Priority=\"high\" ArchivePath=\"x\"/></Request>", 0xC00003EC,
                {L"high", L"Priority"}},
        BadCase{"ArchiveWithoutArchivePath", "<Request><Archive Priority=\"1\"/></Request>", 0xC00003E9,
                {L"ArchivePath"}},
        BadCase{"ArchivePathLeavesTheArchive", "<Request><Archive Priority=\"1\" ArchivePath=\"a/../../b\"/></Request>",
                0xC0000BC1, {}},
        BadCase{"RestoreWithoutFiles", "<Request><Restore Priority=\"1\" ArchivePath=\"x\" ServerID=\"S\"/></Request>",
                0xC00003F4, {}},
        BadCase{"ArchiveWithoutFiles", kArchive + "ServerID=\"S\"/></Request>", 0xC00003F3, {}},
        BadCase{"GetStatusWithoutJob", "<Request><GetStatus/></Request>", 0xC00003E9, {L"JobID"}},
        BadCase{"ListFileGroupsWithAnAttribute", "<Request><ListFileGroups OnSuccess=\"Next\"/></Request>", 0xC0000BB8,
                {}, "HRESULT"},
        BadCase{"ObjectsPerRequestZero", "<Request><ListObjects ArchivePath=\"\" ObjectsPerRequest=\"0\"/></Request>",
                0xC00003EC, {L"0", L"ObjectsPerRequest"}},
        BadCase{"ObjectsMaxCountNegative", "<Request><SearchObjects Query=\"q\" ObjectsMaxCount=\"-1\"/></Request>",
                0xC00003EC, {L"-1", L"ObjectsMaxCount"}},
        BadCase{"ObjectsPerRequestText", "<Request><SearchObjects Query=\"q\" ObjectsPerRequest=\"many\"/></Request>",
                0xC00003EC, {L"many", L"ObjectsPerRequest"}},
        BadCase{"SearchWithoutQuery", "<Request><SearchObjects/></Request>", 0xC00003E9, {L"Query"}},
        BadCase{"AssetWithoutServer", kArchive + "AssetName=\"News\" ServerPath=\"/m\"/></Request>", 0xC00003F8, {}},
        BadCase{"FileNameWithoutServerPath", kArchive + "ServerID=\"S\"><FileName>a</FileName></Archive></Request>",
                0xC00003E9, {L"ServerPath"}},
        BadCase{"MixedProtocolsWithoutServerID",
                kArchive + "><File FileUrl=\"ftp://h/a\"/><File FileUrl=\"file://C/m/b\"/></Archive></Request>", 0xC00003F8,
                {}},
        BadCase{"FileWithUnknownEntry", kArchive + "><File Foo=\"1\"/></Archive></Request>", 0xC00003EF, {L"Foo"}},
        BadCase{"FileWithTwoUnknownEntries", kArchive + "><File Foo=\"1\"><Bar/></File></Archive></Request>", 0xC00003EF,
                {L"Bar, Foo"}},
        BadCase{"FileWithoutUrl", kArchive + "><File/></Archive></Request>", 0xC00003EE, {}},
        BadCase{"MalformedUrl", kArchive + "><File FileUrl=\"ftp:/h/a\"/></Archive></Request>", 0xC00003ED, {}},
        BadCase{"ConflictingFileHash",
                kArchive + "ServerID=\"S\">" + kFiles +
                    "<FileHash Algorithm=\"MD5\" FileName=\"a.mxf\" Hash=\"01\"/>"
                    "<FileHash Algorithm=\"MD5\" FileName=\"a.mxf\" Hash=\"02\"/></Archive></Request>",
                0xC00003F9, {L"a.mxf"}},
        BadCase{"FileHashWithoutAlgorithm",
                kArchive + "ServerID=\"S\">" + kFiles + "<FileHash FileName=\"a.mxf\">01</FileHash></Archive></Request>",
                0xC00003E9, {L"Algorithm"}},
        // A hash needs both halves: an algorithm alone would write the file unchecked (FTP) or fail
        // it after the whole transfer (SMB, local); a value alone would never be checked.
        BadCase{"FileHashAlgorithmWithoutHash",
                kArchive + "ServerID=\"S\">" + kFiles + "<FileHash Algorithm=\"MD5\" FileName=\"a.mxf\"/></Archive></Request>",
                0xC00003E9, {L"Hash of the FileHash of a.mxf (its Algorithm MD5 needs one)"}},
        BadCase{"FileHashEmptyHash",
                kArchive + "ServerID=\"S\">" + kFiles + "<FileHash Algorithm=\"MD5\" Hash=\"\"> </FileHash></Archive></Request>",
                0xC00003E9, {L"Hash of the FileHash (its Algorithm MD5 needs one)"}},
        BadCase{"FileHashEmptyAlgorithm",
                kArchive + "ServerID=\"S\">" + kFiles + "<FileHash Algorithm=\"\" FileName=\"a.mxf\">01</FileHash></Archive></Request>",
                0xC00003E9, {L"Algorithm of the FileHash of a.mxf (its Hash needs one)"}},
        BadCase{"FileChildHashWithoutValue",
                kArchive + "><File FileUrl=\"ftp://h/a.mxf\"><FileHash><Algorithm>SHA1</Algorithm></FileHash></File>"
                "</Archive></Request>",
                0xC00003E9, {L"Hash of the FileHash (its Algorithm SHA1 needs one)"}},
        BadCase{"FileChildHashWithoutAlgorithm",
                kArchive + "><File FileUrl=\"ftp://h/a.mxf\"><FileHash Hash=\"AB\"/></File></Archive></Request>",
                0xC00003E9, {L"Algorithm of the FileHash (its Hash needs one)"}},
        BadCase{"DuplicateRequestVariable",
                "<Request><Echo><RequestVariable Name=\"a\"/><RequestVariable><Name>a</Name></RequestVariable></Echo>"
                "</Request>",
                0xC00003F1, {L"a"}},
        BadCase{"VariableWithoutName", "<Request><Echo><JobVariable><Select>1</Select></JobVariable></Echo></Request>",
                0xC00003F0, {}},
        BadCase{"VariableNameNotAnElementName", "<Request><Echo><RequestVariable Name=\"1 bad\"/></Echo></Request>",
                0xC00003EC, {L"1 bad", L"Name of a variable (an XML element name)"}},
        BadCase{"SelectionVariableNotAName",
                "<Request><ListVolumeSets><VolumeSet Name=\"v\"><Variable Name=\"a&lt;b\"/></VolumeSet></ListVolumeSets>"
                "</Request>",
                0xC00003EC, {L"a<b", L"Name of a variable (an XML element name)"}},
        BadCase{"NotWellFormed", "<Request><Echo></Request>", 0xC00003E8, {}}));

// ---- texts kept with a job are bounded ------------------------------------------------------------

// Each text kept with a job, just within its bound (the request parses) and one past it (a Fault
// naming what and the limit).
struct LimitCase
{
    const char* name;
    std::function<std::string(size_t length)> xml;  // the document with the text of that length
    // The longest text that is accepted; a text of limit + 1 must fail.
    size_t limit;
    // The event expected from the text one past the limit.
    DWORD event;
    // The expected first parameter of that fault.
    std::wstring what;
};

void PrintTo(const LimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class TextLimits : public GrammarTest, public ::testing::WithParamInterface<LimitCase>
{
};

// One character repeated, exactly the given length.
std::string Text(size_t length, char c = 'a')
{
    return std::string(length, c);
}

// A path of 255-character components (separated by '/') of the given total length.
std::string LongPath(size_t length)
{
    // For 600: 255 characters, then "/" (256), 255 more (511), "/" (512), then min(255, 88) = 88
    // to end at exactly 600; no component passes 255, so only the bound on the whole path is
    // reached.
    std::string path;
    while (path.size() < length)
    {
        // A separator goes only between components, never before the first.
        if (!path.empty())
            path += '/';
        // When the separator alone reaches the length, Text(0) adds nothing and the path ends in
        // "/", still exactly the given length.
        path += Text(std::min<size_t>(255, length - path.size()));
    }
    return path;
}

TEST_P(TextLimits, PassTheLimitWithAFaultThatNamesIt)
{
    const LimitCase& c = GetParam();
    // At exactly the limit the document must parse.
    ParseResult within = Parse(c.xml(c.limit));
    EXPECT_TRUE(within.status.IsOK()) << Describe(within.status);
    // One character more must fail.
    ParseResult past = Parse(c.xml(c.limit + 1));
    ASSERT_FALSE(past.status.IsOK());
    EXPECT_EQ(past.status.ErrorEvent(), c.event) << Describe(past.status);
    EXPECT_EQ(ParamOf(past.status, 0), c.what);
    const std::wstring limit = std::to_wstring(c.limit);
    // For event 0xC00003FB the limit is the third parameter; for the other event used here it is
    // the second.
    EXPECT_EQ(ParamOf(past.status, c.event == 0xC00003FB ? 2 : 1), limit);
    // The limit must also appear in the message text, not only among the parameters.
    EXPECT_NE(past.status.ErrorMessage().find(limit), std::wstring::npos) << Describe(past.status);
}

// Builds count variables of the given element kind, named v0, v1 and so on, inside one Echo; the
// names are distinct, so the duplicate-name fault cannot fire first.
std::string Variables(const char* kind, size_t count)
{
    std::string xml = "<Request><Echo>";
    for (size_t i = 0; i < count; ++i)
        xml += std::string("<") + kind + " Name=\"v" + std::to_string(i) + "\" Select=\"1\"/>";
    return xml + "</Echo></Request>";
}

// The name generator makes each case's name its test name, so a failing limit is reported by what
// it bounds.
INSTANTIATE_TEST_SUITE_P(
    Grammar, TextLimits,
    ::testing::Values(
        LimitCase{"ArchivePathComponent",
                  [](size_t n) { return "<Request><ListObjects ArchivePath=\"a/" + Text(n) + "\"/></Request>"; }, 255,
                  0xC00003FB, L"component of the parameter ArchivePath"},
        LimitCase{"ArchivePath",
                  [](size_t n) { return "<Request><ListObjects ArchivePath=\"" + LongPath(n) + "\"/></Request>"; },
                  32767, 0xC00003FB, L"parameter ArchivePath"},
        LimitCase{"Query",
                  [](size_t n) { return "<Request><SearchObjects><Query>" + Text(n) + "</Query></SearchObjects></Request>"; },
                  32767, 0xC00003FB, L"parameter Query"},
        LimitCase{"Column",
                  [](size_t n) {
                      return "<Request><SearchObjects Query=\"q\"><Column>" + Text(n) + "</Column></SearchObjects></Request>";
                  },
                  32767, 0xC00003FB, L"parameter Column"},
        LimitCase{"OnSuccessSheet",
                  [](size_t n) { return "<Request><ListJobs OnSuccess=\"" + Text(n) + "\"/></Request>"; }, 255,
                  0xC00003FB, L"parameter OnSuccess"},
        LimitCase{"OnFaultSheet",
                  [](size_t n) { return "<Request><OnFault>" + Text(n) + "</OnFault><Echo/></Request>"; }, 255,
                  0xC00003FB, L"element OnFault"},
        LimitCase{"RequestVariableName",
                  [](size_t n) { return "<Request><Echo><RequestVariable Name=\"" + Text(n) + "\"/></Echo></Request>"; },
                  255, 0xC00003FB, L"name of a variable"},
        LimitCase{"JobVariableValue",
                  [](size_t n) {
                      // Only the Select value grows; the name v stays short so the name's own
                      // bound is not reached.
                      return "<Request><ListJobs><JobVariable Name=\"v\"><Select>" + Text(n) +
                             "</Select></JobVariable></ListJobs></Request>";
                  },
                  32767, 0xC00003FB, L"value of the variable v"},
        LimitCase{"RequestVariables", [](size_t n) { return Variables("RequestVariable", n); }, 1024, 0xC00003FC,
                  L"Variable"},
        // A URL's path is a path of the server's file system: read as one when the request is.
        LimitCase{"FileUrlPath",
                  [](size_t n) {
                      // The URL's path after the host is built with LongPath, so every component
                      // stays within 255 and only the bound on the whole path is reached.
                      return "<Request><Archive Priority=\"1\" ArchivePath=\"News\"><File><FileUrl>ftp://u:p@h/" +
                             LongPath(n) + "</FileUrl></File></Archive></Request>";
                  },
                  32767, 0xC00003FB, L"path of a FileUrl"},
        LimitCase{"FileUrlName",
                  [](size_t n) {
                      // Only the middle segment grows, between a fixed folder and a fixed file
                      // name, to reach the bound on a single name.
                      return "<Request><Restore Priority=\"1\" ArchivePath=\"News\"><File><FileUrl>ftp://h/clips/" +
                             Text(n) + "/a.mxf</FileUrl></File></Restore></Request>";
                  },
                  255, 0xC00003FB, L"name in the path of a FileUrl"},
        LimitCase{"ServerPath",
                  [](size_t n) {
                      // A FileName entry is given so that ServerPath is used.
                      return "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\" ServerPath=\"" +
                             LongPath(n) + "\"><FileName>a.mxf</FileName></Archive></Request>";
                  },
                  32767, 0xC00003FB, L"parameter ServerPath"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// The request document is not kept with a job once it has been read: what a client adds to it
// (unknown elements of any size) goes with it. Echo and Nothing answer with their document.
TEST_F(GrammarTest, TheDocumentOfAJobIsNotKept)
{
    // 1 << 20 characters, one mebibyte, placed both inside the request element and after it.
    const std::string junk = "<Junk>" + Text(1u << 20) + "</Junk>";
    ParseResult job = Parse("<Request><ListObjects ArchivePath=\"a\">" + junk + "</ListObjects>" + junk + "</Request>");
    ASSERT_TRUE(job.status.IsOK()) << Describe(job.status);
    DWORD nodes = 0;
    // Once read, a job's document holds no nodes.
    job.request->GetDocument().CountNodes(nodes).Ignored();
    EXPECT_EQ(nodes, 0u);
    // Its serialised form stays under 1000 characters, although the input held more than two
    // million.
    EXPECT_LT(std::wstring(static_cast<const wchar_t*>(job.request->GetDocument())).size(), 1000u);

    ParseResult echo = Parse("<Request><Echo><Said>kept</Said></Echo></Request>");
    ASSERT_TRUE(echo.status.IsOK()) << Describe(echo.status);
    // Echo keeps its document, so the unknown child's text is still in it.
    EXPECT_NE(std::wstring(static_cast<const wchar_t*>(echo.request->GetDocument())).find(L"kept"), std::wstring::npos);
}

// ---- the search-provider check and the automatic style sheet ---------------------------------

TEST(GrammarConfiguration, DirectoryFormatWithoutSearchProvider)
{
    // DirectoryFormat is set, but the engine is given no search provider.
    TestEngine engine(L"DirectoryFormat=\"%Y\"");
    ASSERT_TRUE(engine.configured.IsOK());
    // These three kinds must each fail with the same event under that configuration.
    for (const char* xml : {"<Request><ListObjects ArchivePath=\"\"/></Request>",
                            "<Request><ObjectExists ArchivePath=\"a\" AssetName=\"b\"/></Request>",
                            "<Request><Archive Priority=\"1\" ArchivePath=\"x\"/></Request>"})
    {
        ParseResult parsed = Parse(engine.engine.get(), xml);
        EXPECT_EQ(EventOf(parsed.status), 0xC000138Cu) << xml;
    }
    // GetStatus skips that check, so it still parses.
    ParseResult status = Parse(engine.engine.get(), "<Request><GetStatus JobID=\"J\"/></Request>");
    EXPECT_TRUE(status.status.IsOK()) << Describe(status.status);
}

TEST(GrammarConfiguration, DirectoryFormatNamesTheArchiveFolder)
{
    TestHome::Get();
    CWFSearchAPI search;
    // The fake provider is a shared library in the test binaries folder; without it this archive
    // request would fail as in the previous test.
    CStatus loaded = search.LoadDLL(WideFromUtf8(TestBinFolder() + "FakeSearchProvider.so"), nullptr);
    ASSERT_TRUE(loaded.IsOK()) << Describe(loaded);
    TestEngine withSearch(L"DirectoryFormat=\"UTC:dir-%Y\"", &search);
    ParseResult parsed = Parse(withSearch.engine.get(),
                               "<Request><Archive Priority=\"1\" ArchivePath=\"News\">"
                               "<File FileUrl=\"ftp://h/a.mxf\"/></Archive></Request>");
    ASSERT_TRUE(parsed.status.IsOK()) << Describe(parsed.status);
    // The expected name is built from the current UTC year, as the format's "UTC:" prefix asks;
    // tm_year counts from 1900.
    time_t now = time(nullptr);
    struct tm parts = {};
    gmtime_r(&now, &parts);
    std::wstring year = L"dir-" + std::to_wstring(parts.tm_year + 1900);
    EXPECT_EQ(parsed.request->GetDirectoryName(), year);
    // The object's archive path joins ArchivePath, the directory name and the file name with
    // backslashes.
    EXPECT_EQ(parsed.request->FileObjects.front().GetArchivePath(), L"News\\" + year + L"\\a.mxf");
}

TEST(GrammarConfiguration, ArchiveGUIDNamesTheAsset)
{
    TestHome::Get();
    // The fake provider's journal is shared state reached by library name, so it is reset both
    // before and after the test.
    SearchJournal* catalogue = SearchJournalOf("FakeSearchProvider.so");
    catalogue->Reset();
    {
        // The journal's maps are guarded by its lock; the seed makes a lookup of G7 answer with a
        // path and the single name Clip9.
        std::lock_guard<std::mutex> lock(catalogue->lock);
        catalogue->lookups[L"G7"] = {L"News/G7", SEARCH_NAMES{L"Clip9"}};
    }
    CWFSearchAPI search;
    ASSERT_TRUE(search.LoadDLL(WideFromUtf8(TestBinFolder() + "FakeSearchProvider.so"), nullptr).IsOK());
    TestEngine engine(L"", &search);
    ParseResult parsed = Parse(engine.engine.get(),
                               "<Request><Restore Priority=\"1\" ArchivePath=\"News\" ArchiveGUID=\"G7\""
                               " ServerPath=\"/out\" ServerID=\"S\"/></Request>");
    ASSERT_TRUE(parsed.status.IsOK()) << Describe(parsed.status);
    ASSERT_EQ(parsed.request->FileObjects.size(), 1u);
    // The Restore names no asset, so the object's name and its asset kind come from the lookup.
    EXPECT_EQ(parsed.request->FileObjects.front().GetObjectName(), L"Clip9");
    EXPECT_TRUE(parsed.request->FileObjects.front().IsAsset());
    auto lookups = catalogue->Calls("LookupObject");
    ASSERT_FALSE(lookups.empty());
    // The lookup is given the ArchivePath, an empty text and the ArchiveGUID, in that order.
    EXPECT_EQ(lookups.front().texts, (std::vector<std::wstring>{L"News", L"", L"G7"}));
    // Reset again so later tests start from an empty journal.
    catalogue->Reset();
}

TEST(GrammarTransform, SiteSheetRewritesTheDocument)
{
    // A sheet named after the request element is written into the test home before the engine
    // exists, and it replaces the whole document with an Echo.
    TestHome::Get().WriteSheet("Request.LegacyPing", LiteralSheet("<Request><Echo><From>legacy</From></Echo></Request>"));
    TestEngine engine;
    ParseResult parsed = Parse(engine.engine.get(), "<Request><LegacyPing/></Request>");
    ASSERT_TRUE(parsed.status.IsOK()) << Describe(parsed.status);
    // The kind comes from the rewritten document, not from LegacyPing.
    EXPECT_EQ(parsed.request->RequestType, REQUEST_ECHO);
    ParseResult other = Parse(engine.engine.get(), "<Request><Nothing/></Request>");
    EXPECT_EQ(other.request->RequestType, REQUEST_NOTHING);  // no sheet for it
}

// ---- the add-in pass ----------------------------------------------------------------------------

class AddInPass : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The add-in library's journal is shared across tests, so it is reset in both SetUp and
        // TearDown.
        TestHome::Get();
        journal = PluginJournalOf("ScriptedAddIn.so");
        journal->Reset();
        // The add-in is linked under the name PassAddIn, and its document has each instance
        // initialise with the name "pass".
        TestHome::Get().LinkAddInAs("PassAddIn");
        TestHome::Get().WriteDocument("PassAddIn.xml", "<PassAddIn><Initialise Name=\"pass\"/></PassAddIn>");
    }
    void TearDown() override { journal->Reset(); }
    PluginJournal* journal = nullptr;
};

TEST_F(AddInPass, EachFreshInstanceIsAskedWithThePreviousAnswer)
{
    // asked records the sequence each instance was given; the answers are handed out in call
    // order.
    std::vector<int32_t> asked;
    std::vector<int32_t> answers{-50, -10, 0};
    {
        std::lock_guard<std::mutex> lock(journal->lock);
        // Installed under the journal's lock; each call records the sequence it received and
        // replaces it with the next answer.
        journal->hooks["GetSequence"] = [&](PluginHookArgs& args) {
            asked.push_back(*args.sequence);
            *args.sequence = answers[asked.size() - 1];
        };
    }
    // The engine is configured with PassAddIn as its only add-in.
    TestEngine engine(L"", nullptr, {{5, L"PassAddIn"}});
    ParseResult parsed = Parse(engine.engine.get(), "<Request><Echo/></Request>");
    ASSERT_TRUE(parsed.status.IsOK()) << Describe(parsed.status);
    // Trace: the first instance is asked with 0 and answers -50; a fresh one is asked with -50 and
    // answers -10; a third is asked with -10 and answers 0, which ends the pass.
    EXPECT_EQ(asked, (std::vector<int32_t>{0, -50, -10}));
    // Only the two nonzero answers stay as pending stages, in order.
    EXPECT_EQ(parsed.request->PendingStages(), (std::vector<int32_t>{-50, -10}));
    // The request element is offered to every instance; the one that answered 0 is gone.
    EXPECT_EQ(journal->Count("ParseXMLRequest"), 3u);
    for (const PluginCall& call : journal->Calls())
    {
        if (call.entry == "ParseXMLRequest")
        {
            EXPECT_EQ(call.text, L"Echo");
        }
    }
    // Before the request is released, only the instance that answered 0 has been terminated.
    EXPECT_EQ(journal->Count("Terminate"), 1u);
    parsed.request.reset();
    // Releasing the request ends the two kept instances, which makes three in all.
    EXPECT_EQ(journal->Count("Terminate"), 3u);
}

TEST_F(AddInPass, StopsAfterSixtyFourStagesOfOneProvider)
{
    {
        std::lock_guard<std::mutex> lock(journal->lock);
        // Every instance answers 5, so the pass never ends by itself.
        journal->hooks["GetSequence"] = [](PluginHookArgs& args) { *args.sequence = 5; };
    }
    TestEngine engine(L"", nullptr, {{5, L"PassAddIn"}});
    ParseResult parsed = Parse(engine.engine.get(), "<Request><Echo/></Request>");
    EXPECT_EQ(EventOf(parsed.status), 0xC0000BBDu) << Describe(parsed.status);
    // 64 stages are kept, and the pass stops with this event.
    EXPECT_EQ(parsed.request->PendingStages().size(), 64u);
    // 65 instances were initialised: the 64 that were kept and the one that reached the limit.
    EXPECT_EQ(journal->Count("Initialise"), 65u);
}

TEST_F(AddInPass, AFailingParseEndsThePass)
{
    // Overwrites the document written in SetUp, so the instance fails its ParseXMLRequest.
    TestHome::Get().WriteDocument("PassAddIn.xml", "<PassAddIn><Initialise Fail=\"ParseXMLRequest\"/></PassAddIn>");
    TestEngine engine(L"", nullptr, {{5, L"PassAddIn"}});
    ParseResult parsed = Parse(engine.engine.get(), "<Request><Nothing/></Request>");
    EXPECT_EQ(EventOf(parsed.status), 0xC0000BB8u);
    // The failure ends the pass before any sequence is asked for, so no stage is pending and
    // GetSequence is never called.
    EXPECT_TRUE(parsed.request->PendingStages().empty());
    EXPECT_EQ(journal->Count("GetSequence"), 0u);
}

TEST_F(AddInPass, AMissingAddInDocumentEndsTheParse)
{
    // NoSuchAddIn has no document in the test home.
    TestEngine engine(L"", nullptr, {{5, L"NoSuchAddIn"}});
    ParseResult parsed = Parse(engine.engine.get(), "<Request><Nothing/></Request>");
    EXPECT_FALSE(parsed.status.IsOK());
}

}  // namespace
