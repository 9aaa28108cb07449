// Stored documents in the program folder and style sheets from its "Transformations" folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include "tests/xml/XmlTestSupport.h"

namespace {

class XmlStore : public ::testing::Test
{
protected:
    // Clearing before and after each test keeps files one test writes out of every other test.
    void SetUp() override { ClearProgramHome(); }
    void TearDown() override { ClearProgramHome(); }

    // Wide form of a file's full path, for comparing with the parameters a status carries.
    std::wstring Path(const std::string& relative) { return WideFromUtf8(ProgramHome().Sub(relative)); }
    // Returns the full path written, used later as a link target and in document text.
    std::string Write(const std::string& relative, const std::string& content)
    {
        return ProgramHome().WriteFile(relative, content);
    }
    // Every sheet lands in the Transformations folder, wrapped in an XSLT 1.0 stylesheet element.
    void Sheet(const std::string& name, const std::string& body)
    {
        Write("Transformations/" + name,
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" + body +
                  "</xsl:stylesheet>");
    }
    // A sheet that wraps the whole document in an element named after the sheet.
    void MarkingSheet(const std::string& file, const std::string& mark)
    {
        // From the document root copy-of "*" copies the root element, so mark "Wrapped" over
        // <R><a>1</a></R> yields <Wrapped><R><a>1</a></R></Wrapped>.
        Sheet(file, "<xsl:template match=\"/\"><" + mark + "><xsl:copy-of select=\"*\"/></" + mark +
                        "></xsl:template>");
    }
};

// Checks a system error's event and code. A non-empty object must be the third of exactly three
// parameters; an empty one skips the parameter checks.
void ExpectOsError(const CStatus& status, DWORD event, DWORD code, const std::wstring& object)
{
    ASSERT_FALSE(status.IsOK());
    EXPECT_STREQ(status.ErrorClass(), "System");
    EXPECT_EQ(status.ErrorEvent(), event);
    EXPECT_EQ(status.ErrorCode(), code);
    if (!object.empty())
    {
        ASSERT_EQ(status.Error()->ParamCount(), 3u);
        EXPECT_EQ(status.Error()->Param(2), object);
    }
}

// ---- stored documents

TEST_F(XmlStore, ConfigurationAndListDocuments)
{
    Write("Configuration.xml", "<Configuration><System Port=\"1\"/></Configuration>");
    // The second constructor argument of the Protocol document below makes it read Protocols.xml,
    // whose root is ProtocolList, as the successful load shows.
    Write("Protocols.xml", "<ProtocolList><Protocol>ftp</Protocol></ProtocolList>");

    CXMLDocument config("Configuration");
    EXPECT_TRUE(config.FileExists());
    ASSERT_TRUE(config.LoadFile().IsOK());
    DWORD count = 0;
    ASSERT_TRUE(config.CountNodes(count).IsOK());
    EXPECT_EQ(count, 1u);

    CXMLDocument protocols("Protocol", true);
    EXPECT_TRUE(protocols.FileExists());
    ASSERT_TRUE(protocols.LoadFile().IsOK());
    CXMLNode* first = nullptr;
    ASSERT_TRUE(protocols.EnumerateNode(0, first).IsOK());
    // The first node of the list document is its Protocol element, whose text is "ftp".
    EXPECT_EQ(CXMLNode::DomText(first->DomNode()), L"ftp");
}

TEST_F(XmlStore, NameThatDiffersInCaseIsFound)
{
    // The stored file name differs only in case from Configuration.xml and is still found.
    Write("configuration.XML", "<Configuration/>");
    CXMLDocument config("Configuration");
    EXPECT_TRUE(config.FileExists());
    EXPECT_TRUE(config.LoadFile().IsOK());
}

TEST_F(XmlStore, FolderCountsAsExisting)
{
    // A directory named Folder.xml passes FileExists; the load then fails with a parse error, not
    // a system error.
    std::filesystem::create_directories(ProgramHome().Sub("Folder.xml"));
    CXMLDocument doc("Folder");
    EXPECT_TRUE(doc.FileExists());
    CStatus status = doc.LoadFile();
    EXPECT_STREQ(status.ErrorClass(), "XMLParse");
}

TEST_F(XmlStore, MissingDocument)
{
    CXMLDocument doc("Configuration");
    EXPECT_FALSE(doc.FileExists());
    ExpectOsError(doc.LoadFile(), EVT_SYSTEM_ERROR_OBJECT, 2, Path("Configuration.xml"));
}

TEST_F(XmlStore, MalformedDocumentNamesItsPath)
{
    Write("Configuration.xml", "<Configuration>\n<System>\n</Configuration>");
    CXMLDocument doc("Configuration");
    CStatus status = doc.LoadFile();
    ASSERT_STREQ(status.ErrorClass(), "XMLParse");
    ASSERT_EQ(status.Error()->ParamCount(), 2u);
    EXPECT_EQ(status.Error()->Param(1), Path("Configuration.xml"));
    EXPECT_EQ(static_cast<const CErrorXMLParse*>(status.Error())->ParseError().line, 3);
}

TEST_F(XmlStore, WrongRootElement)
{
    Write("Configuration.xml", "<Settings/>");
    CXMLDocument doc("Configuration");
    // A readable file with the wrong root fails as not found, naming the root expected.
    ExpectMessage(doc.LoadFile(), EVT_NOT_FOUND, {L"Configuration"});
}

TEST_F(XmlStore, OverlongPathIsRefused)
{
    // A 5000-character name yields a system error with code 34 and no object parameter.
    CXMLDocument doc(std::string(5000, 'a').c_str());
    EXPECT_FALSE(doc.FileExists());
    ExpectOsError(doc.LoadFile(), EVT_SYSTEM_ERROR, 34, L"");
}

TEST_F(XmlStore, ShortListNameNeverCutsIntoTheFolder)
{
    Write("s.xml", "<S/>");
    // Only s.xml is present; the list named Q must still report that a file exists, and LoadXML
    // with false accepts root S.
    CXMLDocument doc("Q", true);
    ASSERT_TRUE(doc.LoadXML(L"<S/>", false).IsOK());
    EXPECT_EQ(doc.RootName(), L"S");
    EXPECT_TRUE(doc.FileExists());
}

// ---- style sheets by name

TEST_F(XmlStore, NamedSheetWithOrWithoutExtension)
{
    MarkingSheet("Wrap.xsl", "Wrapped");
    // With or without the extension and in any case, each name resolves to Wrap.xsl.
    for (const wchar_t* name : {L"Wrap", L"Wrap.XSL", L"wrap", L"Wrap.xsl"})
    {
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(L"<R><a>1</a></R>").IsOK());
        CStatus status = doc.Transform(name);
        ASSERT_TRUE(status.IsOK()) << Utf8FromWide(name) << ": " << Utf8FromWide(status.ErrorMessage());
        EXPECT_EQ(Body(doc), L"<Wrapped><R><a>1</a></R></Wrapped>\r\n") << Utf8FromWide(name);
    }
}

TEST_F(XmlStore, SheetNameMustBeAPlainFileName)
{
    MarkingSheet("Wrap.xsl", "Wrapped");
    // A file one level above Transformations, which no refused name below may reach.
    Write("Outside.xsl", "<not-reached/>");
    std::wstring folder = Path("Transformations");
    // Each name is refused as a missing file (code 2), the reported path being the folder, a
    // slash, the name and ".xsl", unchanged. Separators, "..", drive prefixes and the NUL are not
    // interpreted, and "" and ".xsl" give the same "/.xsl".
    struct
    {
        std::wstring name;
        std::wstring path;
    } cases[] = {
        {L"..\\Outside", folder + L"/..\\Outside.xsl"},
        {L"../Outside", folder + L"/../Outside.xsl"},
        {L"C:Outside", folder + L"/C:Outside.xsl"},
        {L"", folder + L"/.xsl"},
        {L".xsl", folder + L"/.xsl"},
        {std::wstring(L"Wrap\0x", 6), folder + L"/Wrap"},  // the object text ends at the NUL
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
        ExpectOsError(doc.Transform(c.name), EVT_SYSTEM_ERROR_OBJECT, 2, c.path);
        // A refused sheet leaves the document as it was.
        EXPECT_EQ(Body(doc), L"<R/>\r\n");
    }
}

TEST_F(XmlStore, MissingNamedSheet)
{
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
    // Without the folder the path is not found (3), with it the file (2).
    ExpectOsError(doc.Transform(L"Nothing"), EVT_SYSTEM_ERROR_OBJECT, 3, Path("Transformations/Nothing.xsl"));
    std::filesystem::create_directories(ProgramHome().Sub("Transformations"));
    ExpectOsError(doc.Transform(L"Nothing"), EVT_SYSTEM_ERROR_OBJECT, 2, Path("Transformations/Nothing.xsl"));
}

TEST_F(XmlStore, MalformedSheetGivesItsOwnParseError)
{
    Write("Transformations/Broken.xsl", "<xsl:stylesheet version=\"1.0\"\n"
                                        "  xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
                                        "  <xsl:template match=\"/\"><x></xsl:template>\n"
                                        "</xsl:stylesheet>");
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
    CStatus status = doc.Transform(L"Broken");
    ASSERT_STREQ(status.ErrorClass(), "XMLParse");
    ASSERT_EQ(status.Error()->ParamCount(), 2u);
    EXPECT_EQ(status.Error()->Param(1), Path("Transformations/Broken.xsl"));
    const XMLParseErrorInfo& info = static_cast<const CErrorXMLParse*>(status.Error())->ParseError();
    EXPECT_EQ(info.line, 3);
    // A column is reported as well as the line.
    EXPECT_GT(info.linePos, 0);
    EXPECT_EQ(Body(doc), L"<R/>\r\n");
}

// A sheet that does not compile or stops names itself and carries what libxslt said, so the
// client's Fault tells which sheet to fix and why.
TEST_F(XmlStore, SheetsThatFailToCompileOrRun)
{
    const struct
    {
        const char* body;
        // The four cases cover an invalid expression, an invalid match pattern, a terminating
        // message and a call to a template that does not exist.
        const char* said;  // a piece of what the processor says
    } cases[] = {
        {"<xsl:template match=\"/\"><xsl:value-of select=\"((\"/></xsl:template>", "(("},
        {"<xsl:template match=\"[[\"/>", "[["},
        {"<xsl:template match=\"/\"><xsl:message terminate=\"yes\">stop here</xsl:message><R/></xsl:template>",
         "stop here"},
        {"<xsl:template match=\"/\"><xsl:call-template name=\"missing\"/></xsl:template>", "missing"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.body);
        // Each case overwrites Bad.xsl with its own body.
        Sheet("Bad.xsl", c.body);
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
        CStatus status = doc.Transform(L"Bad");
        ASSERT_FALSE(status.IsOK());
        // Compile and run failures share this event: Param(0) is the sheet's path, Param(1) the
        // processor's text, and the message names the file.
        EXPECT_EQ(status.ErrorEvent(), 0xC00003FDu) << status.ErrorMessage();
        ASSERT_EQ(status.Error()->ParamCount(), 2u) << status.ErrorMessage();
        EXPECT_EQ(status.Error()->Param(0), Path("Transformations/Bad.xsl"));
        EXPECT_NE(status.Error()->Param(1).find(WideFromUtf8(c.said)), std::wstring::npos) << status.ErrorMessage();
        EXPECT_NE(status.ErrorMessage().find(L"Bad.xsl"), std::wstring::npos) << status.ErrorMessage();
        // The content is replaced only by a successful application.
        EXPECT_EQ(Body(doc), L"<R/>\r\n");
    }
}

TEST_F(XmlStore, OutputThatIsNotOneDocumentIsAParseErrorOfTheSheet)
{
    // Text output, empty output and two top-level elements: none of them parses as one document.
    const char* bodies[] = {
        "<xsl:output method=\"text\"/><xsl:template match=\"/\">plain text</xsl:template>",
        "<xsl:template match=\"/\"/>",
        "<xsl:template match=\"/\"><A/><B/></xsl:template>",
    };
    for (const char* body : bodies)
    {
        Sheet("Out.xsl", body);
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
        CStatus status = doc.Transform(L"Out");
        ASSERT_STREQ(status.ErrorClass(), "XMLParse") << body;
        EXPECT_EQ(status.Error()->Param(1), Path("Transformations/Out.xsl"));
        EXPECT_EQ(Body(doc), L"<R/>\r\n") << body;
    }
}

TEST_F(XmlStore, ExslDocumentIsStopped)
{
    std::string target = ProgramHome().Sub("written.xml");
    // The href is an absolute path inside the program folder; no file may appear there even if the
    // sheet fails.
    Write("Transformations/Writer.xsl",
          "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"\n"
          "  xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">\n"
          "<xsl:template match=\"/\"><exsl:document href=\"" + target + "\"><x/></exsl:document><Done/></xsl:template>\n"
          "</xsl:stylesheet>");
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
    EXPECT_FALSE(doc.Transform(L"Writer").IsOK());
    EXPECT_FALSE(std::filesystem::exists(target));
}

// document() reads only below the Transformations folder, whatever names the file: the sheet,
// the document being transformed, or a link inside the folder.
TEST_F(XmlStore, SheetsReadOnlyBelowTheirFolder)
{
    // A link inside the data folder points at a file outside Transformations.
    std::string outside = Write("outside.xml", "<Secret>OUTSIDE</Secret>");
    Write("Transformations/data/inside.xml", "<Data>INSIDE</Data>");
    std::filesystem::create_symlink(outside, ProgramHome().Sub("Transformations/data/link.xml"));
    // Only the plain relative path to a real file below the folder is read; an absolute path, a
    // file URI, a path taken from the input, ".." and a link leading out are all refused.
    const struct
    {
        const char* name;
        std::string select;
        bool allowed;
    } cases[] = {
        {"AbsolutePath", "document('/etc/hostname')", false},
        {"FileUri", "document('file:///etc/hostname')", false},
        {"PathFromTheDocument", "document(/R/@path)", false},
        {"DotDot", "document('../outside.xml')", false},
        {"LinkOut", "document('data/link.xml')", false},
        {"Inside", "document('data/inside.xml')", true},
    };
    for (const auto& c : cases)
    {
        Sheet("Read.xsl", "<xsl:template match=\"/\"><Out><xsl:copy-of select=\"" + c.select +
                              "\"/></Out></xsl:template>");
        CXMLDocument doc("R");
        // The path attribute gives the PathFromTheDocument case a path to read that comes from the
        // input document.
        ASSERT_TRUE(doc.LoadXML(L"<R path=\"" + WideFromUtf8(outside) + L"\"/>").IsOK());
        CStatus status = doc.Transform(L"Read");
        if (c.allowed)
        {
            ASSERT_TRUE(status.IsOK()) << c.name << ": " << Utf8FromWide(status.ErrorMessage());
            EXPECT_EQ(Body(doc), L"<Out><Data>INSIDE</Data></Out>\r\n");
        }
        else
        {
            EXPECT_FALSE(status.IsOK()) << c.name;
            // A refused read fails the whole transform and leaves the input in place.
            EXPECT_EQ(Body(doc), L"<R path=\"" + WideFromUtf8(outside) + L"\"/>\r\n") << c.name;
        }
    }
}

// A FIFO among the sheets or stored documents (or a link to one) is refused, never opened: the
// open would wait for a writer for good and hold the request's thread with it.
TEST_F(XmlStore, FifosAreNeverRead)
{
    // FIFOs stand in every place a file can be read from: a stored document, a named sheet, a file
    // for document(), and one outside that Link.xsl points to.
    const std::string pipe = ProgramHome().Sub("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(ProgramHome().Sub("Pipe.xml").c_str(), 0600), 0);
    std::filesystem::create_directories(ProgramHome().Sub("Transformations/data"));
    ASSERT_EQ(mkfifo(ProgramHome().Sub("Transformations/Pipe.xsl").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(ProgramHome().Sub("Transformations/data/pipe.xml").c_str(), 0600), 0);
    std::filesystem::create_symlink(pipe, ProgramHome().Sub("Transformations/Link.xsl"));
    Sheet("Read.xsl", "<xsl:template match=\"/\"><Out><xsl:copy-of select=\"document('data/pipe.xml')\"/></Out>"
                      "</xsl:template>");
    // All FIFOs, so the rescue loop below can release a caller parked on any of them.
    const std::string fifos[] = {pipe, ProgramHome().Sub("Pipe.xml"), ProgramHome().Sub("Transformations/Pipe.xsl"),
                                 ProgramHome().Sub("Transformations/data/pipe.xml")};
    const struct
    {
        const char* name;
        std::function<CStatus(CXMLDocument&)> call;
    } cases[] = {
        {"StoredDocument", [](CXMLDocument&) { return CXMLDocument("Pipe").LoadFile(); }},
        {"NamedSheet", [](CXMLDocument& doc) { return doc.Transform(L"Pipe"); }},
        {"LinkToAFifo", [](CXMLDocument& doc) { return doc.Transform(L"Link"); }},
        {"DocumentCall", [](CXMLDocument& doc) { return doc.Transform(L"Read"); }},
    };
    for (const auto& c : cases)
    {
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
        std::promise<CStatus> done;
        std::future<CStatus> result = done.get_future();
        // The call runs on its own thread so that one blocked in open cannot hang the test itself.
        std::thread caller([&] { done.set_value(c.call(doc)); });
        // prompt records whether the call returned within ten seconds with no writer helping.
        const bool prompt = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        bool returned = prompt;
        // A caller parked on a FIFO's open is let go by a writer that opens and closes at once.
        for (int round = 0; !returned && round < 100; ++round)
        {
            for (const std::string& fifo : fifos)
            {
                // Under POSIX a non-blocking write-only open of a FIFO fails when no reader is
                // waiting, so this only succeeds, and briefly wakes a reader, where a caller is
                // parked.
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    close(fd);
            }
            // Up to 100 rounds of 100 ms, about ten more seconds, before giving up.
            returned = result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
        }
        // Joined before the checks because the thread holds references to done and doc.
        caller.join();
        EXPECT_TRUE(prompt) << c.name << ": the call waited on a FIFO";
        EXPECT_FALSE(result.get().IsOK()) << c.name;
        EXPECT_EQ(Body(doc), L"<R/>\r\n") << c.name;
    }
}

TEST_F(XmlStore, OutputEncodingOfTheSheetIsHonoured)
{
    // Whatever output encoding the sheet declares, the document must read back the same
    // characters.
    for (const char* encoding : {"ISO-8859-1", "UTF-16", "UTF-8"})
    {
        Sheet("Enc.xsl", std::string("<xsl:output encoding=\"") + encoding +
                             "\"/><xsl:template match=\"/\"><Out>\xC3\xA4\xE2\x82\xAC<xsl:value-of select=\"R\"/></Out>"
                             "</xsl:template>");
        CXMLDocument doc("R");
        ASSERT_TRUE(doc.LoadXML(L"<R>\u00fc</R>").IsOK());
        CStatus status = doc.Transform(L"Enc");
        ASSERT_TRUE(status.IsOK()) << encoding << ": " << Utf8FromWide(status.ErrorMessage());
        EXPECT_EQ(Body(doc), L"<Out>\u00e4\u20ac\u00fc</Out>\r\n") << encoding;
    }
}

TEST_F(XmlStore, IncludedSheetsLoad)
{
    Sheet("Part.xsl", "<xsl:template name=\"part\"><FromPart/></xsl:template>");
    // The include's relative href is resolved beside Main.xsl, inside Transformations.
    Sheet("Main.xsl", "<xsl:include href=\"Part.xsl\"/><xsl:template match=\"/\"><M><xsl:call-template name=\"part\"/></M>"
                      "</xsl:template>");
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R/>").IsOK());
    CStatus status = doc.Transform(L"Main");
    ASSERT_TRUE(status.IsOK()) << Utf8FromWide(status.ErrorMessage());
    EXPECT_EQ(Body(doc), L"<M><FromPart/></M>\r\n");
}

// ---- automatic choice

TEST_F(XmlStore, AutomaticChoiceWithoutSheetLeavesTheDocument)
{
    // A sheet whose name matches neither the root nor a child does not apply.
    MarkingSheet("Other.xsl", "X");
    CXMLDocument doc("Request");
    ASSERT_TRUE(doc.LoadXML(L"<Request><Archive/></Request>").IsOK());
    // before is the body with no transform at all; Transform() with no name must then leave the
    // reloaded document identical.
    std::wstring before = Body(doc);
    doc.Empty();
    ASSERT_TRUE(doc.LoadXML(L"<Request><Archive/></Request>").IsOK());
    ASSERT_TRUE(doc.Transform().IsOK());
    EXPECT_EQ(Body(doc), before);
}

TEST_F(XmlStore, AutomaticChoice)
{
    // Cases: Request.xsl applies to the root; a Request.<child>.xsl sheet beats it; with several
    // child sheets the first child in document order wins (Archive before Move); names match in
    // any case; comment and text nodes never form a sheet name.
    struct
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> sheets;  // file, mark
        const wchar_t* body;
    } cases[] = {
        {"root sheet", {{"Request.xsl", "ByRoot"}}, L"<ByRoot><Request> <!--c--><Archive/><Move/></Request></ByRoot>\r\n"},
        {"child sheet wins", {{"Request.xsl", "ByRoot"}, {"Request.Move.xsl", "ByMove"}},
         L"<ByMove><Request> <!--c--><Archive/><Move/></Request></ByMove>\r\n"},
        {"first child with a sheet", {{"Request.Move.xsl", "ByMove"}, {"Request.Archive.xsl", "ByArchive"}},
         L"<ByArchive><Request> <!--c--><Archive/><Move/></Request></ByArchive>\r\n"},
        {"case differs", {{"request.archive.XSL", "Lower"}}, L"<Lower><Request> <!--c--><Archive/><Move/></Request></Lower>\r\n"},
        {"comment and text names are not children", {{"Request.#comment.xsl", "No"}, {"Request.#text.xsl", "No"}},
         L"<Request> <!--c--><Archive/><Move/></Request>\r\n"},
    };
    for (const auto& c : cases)
    {
        // Each case starts from an empty program folder holding only its own sheets.
        ClearProgramHome();
        std::filesystem::create_directories(ProgramHome().Sub("Transformations"));
        for (const auto& [file, mark] : c.sheets)
            MarkingSheet(file, mark);
        CXMLDocument doc("Request");
        ASSERT_TRUE(doc.LoadXML(L"<Request> <!--c--><Archive/><Move/></Request>").IsOK());
        CStatus status = doc.Transform();
        ASSERT_TRUE(status.IsOK()) << c.name << ": " << Utf8FromWide(status.ErrorMessage());
        EXPECT_EQ(Body(doc), c.body) << c.name;
    }
}

// The folder's listing is kept between documents: sheets added or removed later must still count,
// both while the folder is freshly changed and once its time lies in the past.
TEST_F(XmlStore, AutomaticChoiceNoticesSheetsAddedAndRemoved)
{
    const std::string folder = ProgramHome().Sub("Transformations");
    std::filesystem::create_directories(folder);
    MarkingSheet("Other.xsl", "X");
    const std::wstring plain = L"<Request><Archive/></Request>\r\n";
    const std::wstring marked = L"<ByRoot><Request><Archive/></Request></ByRoot>\r\n";
    auto transformed = [] {
        CXMLDocument doc("Request");
        EXPECT_TRUE(doc.LoadXML(L"<Request><Archive/></Request>").IsOK());
        EXPECT_TRUE(doc.Transform().IsOK());
        return Body(doc);
    };
    // Moves the folder's time an hour (plus a little, so no two calls give the same time) back.
    auto age = [&folder](long extraSeconds) {
        // Both access and modification time are set to now minus 3600 + extraSeconds; times[1]
        // copies times[0].
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= 3600 + extraSeconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    };

    EXPECT_EQ(transformed(), plain);
    MarkingSheet("Request.xsl", "ByRoot");
    // The sheet is written straight after the listing was taken and must still be seen.
    EXPECT_EQ(transformed(), marked) << "a sheet added right after a listing";

    std::filesystem::remove(folder + "/Request.xsl");
    // Aged after the removal, so the folder's time is an hour old and settled.
    age(1);
    EXPECT_EQ(transformed(), plain);
    // A second call serves the plain result from the kept listing.
    EXPECT_EQ(transformed(), plain);
    // Adding a file changes the folder's time, which must make the listing be read again.
    MarkingSheet("Request.xsl", "ByRoot");
    EXPECT_EQ(transformed(), marked) << "a sheet added to a settled folder";

    // age(2) rather than age(1), so the folder's time differs from the one set earlier.
    age(2);
    EXPECT_EQ(transformed(), marked);
    std::filesystem::remove(folder + "/Request.xsl");
    EXPECT_EQ(transformed(), plain) << "a sheet removed from a settled folder";

    // The whole folder is gone; the automatic choice must still succeed and leave the document
    // plain.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(transformed(), plain) << "the folder removed";
}

// A missing folder is remembered as missing: it must still count once made, at once while the
// program folder's time is fresh, soon (the absence is trusted for a moment) once it is settled.
TEST_F(XmlStore, SheetsFolderCreatedLaterIsFound)
{
    const std::string home = ProgramHome().Path();
    const std::string folder = ProgramHome().Sub("Transformations");
    auto transformed = [] {
        CXMLDocument doc("Request");
        EXPECT_TRUE(doc.LoadXML(L"<Request><Archive/></Request>").IsOK());
        EXPECT_TRUE(doc.Transform().IsOK());
        return Body(doc);
    };
    auto ageHome = [&home](long seconds) {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= seconds;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, home.c_str(), times, 0), 0);
    };
    const std::wstring plain = L"<Request><Archive/></Request>\r\n";
    const std::wstring marked = L"<Made><Request><Archive/></Request></Made>\r\n";
    // Age 0 keeps the program folder's time fresh; 3600 makes it settled, an hour old.
    for (long age : {0L, 3600L})
    {
        std::filesystem::remove_all(folder);
        ageHome(age);
        EXPECT_EQ(transformed(), plain) << age;
        // The second call runs while Transformations is known to be missing.
        EXPECT_EQ(transformed(), plain) << age;
        MarkingSheet("Request.xsl", "Made");
        if (age == 0)
        {
            EXPECT_EQ(transformed(), marked) << "folder made in a freshly changed program folder";
            continue;
        }
        // In a settled folder the absence may be trusted for a moment, so this polls every 20 ms
        // for up to 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::wstring body = transformed();
        while (body != marked && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            body = transformed();
        }
        EXPECT_EQ(body, marked) << "folder made in a settled program folder";
    }
}

TEST_F(XmlStore, LoadWithTransformSelectsTheNewRoot)
{
    MarkingSheet("Request.xsl", "Wrapped");
    MarkingSheet("Follow.xsl", "Followed");
    CXMLDocument automatic("Request");
    // With the third argument true the load applies the automatic sheet, Request.xsl, so the root
    // becomes Wrapped.
    ASSERT_TRUE(automatic.LoadXML(L"<Request><A/></Request>", false, true).IsOK());
    EXPECT_EQ(automatic.RootName(), L"Wrapped");

    CXMLDocument named("Followed");
    // The named sheet Follow wraps the input in Followed, which is the root the document was named
    // for; that root then holds one node, the Request element.
    ASSERT_TRUE(named.LoadXML(L"<Request><A/></Request>", true, true, L"Follow").IsOK());
    DWORD count = 0;
    ASSERT_TRUE(named.CountNodes(count).IsOK());
    EXPECT_EQ(count, 1u);

    CXMLDocument failing("Request");
    // A missing named sheet fails the load with the same missing-file error as Transform.
    ExpectOsError(failing.LoadXML(L"<Request/>", true, true, L"Missing"), EVT_SYSTEM_ERROR_OBJECT, 2,
                  Path("Transformations/Missing.xsl"));
}

// A load whose transform fails leaves no root of the old content behind: a later call that
// reports success wrote into what the document holds.
TEST_F(XmlStore, ALoadWhoseTransformFailsLeavesNoRootToWriteInto)
{
    // The sheet stops with a terminating message, so every load that applies it fails.
    Sheet("Bad.xsl", "<xsl:template match=\"/\"><xsl:message terminate=\"yes\">stop</xsl:message><R/></xsl:template>");
    CXMLDocument doc("R");
    ASSERT_TRUE(doc.LoadXML(L"<R><old/></R>").IsOK());
    ASSERT_FALSE(doc.LoadXML(L"<R><new/></R>", true, true, L"Bad").IsOK());
    // Whatever these writes report, the body must agree: a write called OK shows in the body and
    // none of the old content remains.
    const CStatus set = doc.SetAttribute("a", L"1");
    const bool created = !doc.CreateNode("fresh").IsFailed();
    const std::wstring body = Body(doc);
    EXPECT_EQ(body.find(L"old"), std::wstring::npos) << Utf8FromWide(body);
    EXPECT_EQ(set.IsOK(), body.find(L"a=\"1\"") != std::wstring::npos) << Utf8FromWide(body);
    EXPECT_EQ(created, body.find(L"<fresh/>") != std::wstring::npos) << Utf8FromWide(body);
}

TEST_F(XmlStore, NodesMadeBeforeATransformStayUsable)
{
    MarkingSheet("Wrap.xsl", "Wrapped");
    CXMLDocument doc("R");
    // Made before the transform; the node still takes calls afterwards, yet the expected body
    // shows <Made/> with neither the text nor the child added later.
    CXMLNode& node = doc.CreateNode("Made");
    ASSERT_TRUE(doc.Transform(L"Wrap").IsOK());
    EXPECT_TRUE(node.SetText(L"after").IsOK());
    EXPECT_TRUE(node.CreateNode("Child").SetAttribute("a", L"b").IsOK());
    EXPECT_EQ(Body(doc), L"<Wrapped><R><Made/></R></Wrapped>\r\n");
}

// Errors of this layer written onto a reply node, as a Fault carries them.
TEST_F(XmlStore, ErrorAttributesOnANode)
{
    // Unclosed root, so loading Broken.xml is a parse error.
    Write("Broken.xml", "<Broken>");
    CXMLDocument missing("Missing");
    CXMLDocument broken("Broken");
    CXMLDocument settings("S");
    ASSERT_TRUE(settings.LoadXML(L"<S><G><V>x</V></G></S>").IsOK());
    CXMLNode* v = nullptr;
    ASSERT_TRUE(settings.EnumerateNode(0, v).IsOK());
    int number = 0;
    CXMLDocument any("R");
    // Each case is a failed status from another layer, paired with the attributes it must write
    // onto a Fault: object and code for system errors, object only for parse errors, the HRESULT
    // as hex, and the event plus its parameters for messages.
    struct
    {
        const char* name;
        CStatus status;
        std::wstring attributes;
    } cases[] = {
        {"system", missing.LoadFile(), L" Error=\"2\" Object=\"" + Path("Missing.xml") + L"\""},
        {"parse", broken.LoadFile(), L" Object=\"" + Path("Broken.xml") + L"\""},
        {"hresult", any.CreateNode("a b").SetText(L"x"), L" HRESULT=\"0x80070057\""},
        {"message", v->GetParameter("V", number), L" Message=\"3221226476\" Param1=\"x\" Param2=\"V\""},
    };
    for (auto& c : cases)
    {
        CXMLDocument reply("Reply");
        CXMLNode& fault = reply.CreateNode("Fault");
        ASSERT_FALSE(c.status.IsOK()) << c.name;
        // Writes the failed status's attributes onto the Fault element.
        ASSERT_TRUE(c.status.ErrorAttributes(fault).IsOK()) << c.name;
        EXPECT_EQ(Body(reply), L"<!--Tavrenn Workflow Engine-->\r\n<Reply><Fault" + c.attributes + L"/></Reply>\r\n")
            << c.name;
    }
}

TEST_F(XmlStore, DocumentsOfSeveralThreadsTransformAtOnce)
{
    MarkingSheet("Request.xsl", "Wrapped");
    // Eight threads, each expected to complete 20 load-and-transform rounds.
    std::vector<int> results(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 20; ++i)
            {
                CXMLDocument doc("Wrapped");
                std::wstring text = L"<Request><N>" + std::to_wstring(i) + L"</N></Request>";
                // A failed load or a missing wrapper ends the thread early, which leaves its count
                // below 20.
                if (!doc.LoadXML(text, true, true).IsOK())
                    return;
                if (std::wstring(static_cast<const wchar_t*>(doc)).find(L"<Wrapped><Request><N>") == std::wstring::npos)
                    return;
                // Each thread writes only its own slot, so results needs no lock.
                results[t]++;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int done : results)
        EXPECT_EQ(done, 20);
}

}  // namespace
