/*
 * Test helpers that turn reply text into a tree of named elements with trimmed text, run a request
 * engine on a loopback port inside the process, and hold a client conversation with it. ParseXml
 * parses with libxml2 and copies the document into XmlElement values through ReadElement before
 * freeing it, so the tree owns plain strings. SystemEngine keeps the first failing step of
 * configuring and starting in configured and sets its port only when all steps succeed. The
 * remaining functions build request documents as text and submit scripted archive jobs straight to
 * an engine.
 */
#include "tests/system/SystemTestSupport.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

// ---- replies as trees ---------------------------------------------------------------------------

namespace
{
std::string TrimText(const std::string& text)
{
    // Trims spaces, tabs, CR and LF at both ends: for " ab \n" begin is 1 and end is 2, giving
    // "ab", and text of only whitespace gives an empty string.
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

void ReadElement(xmlNode* node, XmlElement& element)
{
    element.name = reinterpret_cast<const char*>(node->name);
    std::string text;
    // Element children are read recursively in document order, and text and CDATA pieces are
    // joined, including those between child elements, while attributes, comments and processing
    // instructions are skipped.
    for (xmlNode* child = node->children; child; child = child->next)
    {
        if (child->type == XML_ELEMENT_NODE)
        {
            // The child is appended first and then filled in place inside the vector.
            element.children.emplace_back();
            ReadElement(child, element.children.back());
        }
        else if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
        {
            text += reinterpret_cast<const char*>(child->content);
        }
    }
    element.text = TrimText(text);
}
}  // namespace

const XmlElement* XmlElement::Child(const std::string& childName) const
{
    // Returns the first child of that name, and the pointer stays valid only while this element
    // and its children vector stay unchanged.
    for (const XmlElement& child : children)
        if (child.name == childName)
            return &child;
    return nullptr;
}

std::vector<const XmlElement*> XmlElement::Children(const std::string& childName) const
{
    std::vector<const XmlElement*> found;
    for (const XmlElement& child : children)
        if (child.name == childName)
            found.push_back(&child);
    return found;
}

std::string XmlElement::ChildText(const std::string& childName) const
{
    const XmlElement* child = Child(childName);
    // A missing child gives the marker text <missing>, so a comparison tells absence apart from
    // empty text.
    return child ? child->text : std::string("<missing>");
}

std::vector<std::string> XmlElement::ChildNames() const
{
    std::vector<std::string> names;
    for (const XmlElement& child : children)
        names.push_back(child.name);
    return names;
}

std::vector<std::pair<std::string, std::string>> XmlElement::ChildTexts() const
{
    std::vector<std::pair<std::string, std::string>> texts;
    for (const XmlElement& child : children)
        texts.emplace_back(child.name, child.text);
    return texts;
}

bool ParseXml(const std::string& text, XmlElement& root)
{
    // The root is reset first, so a failed parse leaves an empty element.
    root = XmlElement();
    // Network access is off and libxml2's error and warning output is suppressed, and the input is
    // read as UTF-8.
    xmlDoc* document = xmlReadMemory(text.data(), (int)text.size(), nullptr, "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!document)
        return false;
    xmlNode* top = xmlDocGetRootElement(document);
    if (top)
        ReadElement(top, root);
    xmlFreeDoc(document);
    // A document without a root element counts as a failure.
    return top != nullptr;
}

// ---- the engine and a conversation --------------------------------------------------------------

SystemEngine::SystemEngine(const std::wstring& systemAttributes)
{
    TestHome::Get();
    engine = std::make_unique<CXMLRequestEngine>(0, nullptr, &addIns, service);
    // The engine takes any free port, bound to loopback only, and ListeningPort reads that port
    // back after Start.
    engine->SetAnyPort();
    engine->SetBindAddress(SOCKET_ADDRESS_LOOPBACK);
    if (!systemAttributes.empty())
    {
        CXMLDocument document("Configuration");
        // The attributes are pasted into a System element as they are, so they must already be
        // valid XML attribute text.
        std::wstring text = L"<Configuration><System " + systemAttributes + L"/></Configuration>";
        configured = document.LoadXML(text.c_str());
        CXMLNode* system = nullptr;
        if (configured.IsOK())
            configured = document.EnumerateNode(0, system);
        if (configured.IsOK())
            configured = engine->Configure(*system);
    }
    // Each step runs only if the one before succeeded, so configured holds the first failure.
    if (configured.IsOK())
        configured = engine->Start();
    if (configured.IsOK())
        port = engine->ListeningPort();
}

SystemEngine::~SystemEngine()
{
    // The engine is destroyed in the body, before any member is destroyed, because it was handed
    // the addIns and service members.
    engine.reset();
}

bool Conversation::Read(std::string& text, XmlElement& reply, int seconds)
{
    // Parsing is tried only when reply text was read.
    return m_client.ReadReply(text, seconds) && ParseXml(text, reply);
}

bool Conversation::Ask(const std::string& document, XmlElement& reply, std::string* text)
{
    std::string received;
    bool ok = Send(document) && Read(received, reply);
    // The received text is handed back even when sending or parsing failed, so callers can show it
    // in messages.
    if (text)
        *text = received;
    return ok;
}

// ---- jobs and request documents -----------------------------------------------------------------

std::shared_ptr<ScriptedRequest> SubmitArchiveJob(CXMLRequestEngine& engine, int operations,
                                                  const OperationScript& script, const std::string& externalID)
{
    auto request = std::make_shared<ScriptedRequest>(&engine);
    // The operation count and script are set before the request is loaded and submitted.
    request->ownOperations = operations;
    request->ownScript = script;
    // The ExternalID attribute is written only when one is given.
    std::string external = externalID.empty() ? "" : " ExternalID=\"" + externalID + "\"";
    std::string xml = "<Request><Archive Priority=\"1\" ArchivePath=\"News\" ServerID=\"S\" ServerPath=\"/media\"" +
                      external + "><FileName>a.mxf</FileName></Archive></Request>";
    CStatus status = request->LoadRequest(xml.data(), xml.size());
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    CResponse submission;
    if (status.IsOK())
        status = engine.SubmitRequest(request, submission);
    EXPECT_TRUE(status.IsOK()) << Describe(status);
    // Failures are recorded with EXPECT, and the caller then gets nullptr instead of the request.
    return status.IsOK() ? request : nullptr;
}

std::string StatusRequest(const std::string& kind, const std::wstring& jobID, const std::string& externalID)
{
    std::string attributes;
    if (!jobID.empty())
        attributes += " JobID=\"" + Narrow(jobID) + "\"";
    if (!externalID.empty())
        attributes += " ExternalID=\"" + externalID + "\"";
    // StatusRequest("GetStatus", L"7", "") gives <Request><GetStatus JobID="7"/></Request>, with
    // the values inserted verbatim.
    return "<Request><" + kind + attributes + "/></Request>";
}
