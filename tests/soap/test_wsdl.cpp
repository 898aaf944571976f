// The interface description produced with the stubs: both files are
// well-formed XML, and the port type and the binding name the nineteen
// operations of the service, each bound to its own SOAP action.
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> operations = {"getModuleList",
                                          "getRunManagerList",
                                          "getParameterNames",
                                          "getStatus",
                                          "getParameter",
                                          "setParameter",
                                          "activateRunManager",
                                          "StartRunManager",
                                          "StopRunManager",
                                          "GetReady",
                                          "Pause",
                                          "Continue",
                                          "Reset",
                                          "setMaxEvents",
                                          "getMonitorData",
                                          "stopServer",
                                          "resetMonitorData",
                                          "sendUpdate",
                                          "getRunManagerModules"};

struct FreeDoc {
  // unique_ptr does not call this for a null document, so a failed parse needs no special
  // handling.
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, FreeDoc>;

// Strict parse: any error (not only a fatal one) fails, nothing is fetched.
Doc parse(const std::string& path) {
  // The two NO flags only silence libxml2's messages. Malformed XML still gives null, as does a
  // file that cannot be read.
  return Doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// The texts an XPath expression selects (attribute values, here).
std::multiset<std::string> select(xmlDoc* doc, const char* expr) {
  // A multiset keeps duplicates, so an operation named twice in the file does not pass for one.
  std::multiset<std::string> out;
  std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContext*)> ctx(xmlXPathNewContext(doc), xmlXPathFreeContext);
  std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObject*)> res(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr), ctx.get()), xmlXPathFreeObject);
  // An invalid expression gives no result and an empty selection may have no node set. Both return
  // an empty set, which then fails the comparison.
  if (!res || !res->nodesetval) return out;
  for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
    // The content is a fresh allocation that belongs to the caller, so it is copied into the set
    // and freed.
    xmlChar* t = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
    out.insert(reinterpret_cast<const char*>(t));
    xmlFree(t);
  }
  return out;
}

std::multiset<std::string> expected(const std::string& prefix = "") {
  std::multiset<std::string> out;
  // With the prefix "p/", the operation Pause becomes "p/Pause".
  for (const std::string& op : operations) out.insert(prefix + op);
  return out;
}

TEST(Wsdl, IsWellFormedAndNamesEveryOperation) {
  ASSERT_EQ(operations.size(), 19u);
  Doc wsdl = parse(QUARN_WSDL_DIR "/quarnSOAP.wsdl");
  ASSERT_NE(wsdl, nullptr) << "quarnSOAP.wsdl is not well-formed XML";
  EXPECT_EQ(select(wsdl.get(),
                   "/*[local-name()='definitions']/*[local-name()='portType']"
                   "/*[local-name()='operation']/@name"),
            expected());
  EXPECT_EQ(select(wsdl.get(),
                   "/*[local-name()='definitions']/*[local-name()='binding']"
                   "/*[local-name()='operation']/@name"),
            expected());
  EXPECT_EQ(select(wsdl.get(),
                   "//*[local-name()='binding']/*[local-name()='operation']"
                   "/*[local-name()='operation']/@soapAction"),
            expected("http://localhost/quarn/"));
  EXPECT_EQ(select(wsdl.get(), "//*[local-name()='service']//*[local-name()='address']/@location"),
            std::multiset<std::string>{"http://localhost"});
}

TEST(Wsdl, SchemaIsWellFormedForTheServiceNamespace) {
  Doc xsd = parse(QUARN_WSDL_DIR "/ns1.xsd");
  ASSERT_NE(xsd, nullptr) << "ns1.xsd is not well-formed XML";
  EXPECT_EQ(select(xsd.get(), "/*[local-name()='schema']/@targetNamespace"),
            std::multiset<std::string>{"http://localhost/quarn/"});
  // Counting the matches demands exactly one such type: none or two would both fail.
  EXPECT_EQ(select(xsd.get(), "/*[local-name()='schema']/*[local-name()='complexType'][@name='Status']/@name").size(),
            1u);
}

}  // namespace
