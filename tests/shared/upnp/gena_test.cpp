// What both event services share: the reason phrases, the callback check and the property
// set of a NOTIFY body.
#include <gtest/gtest.h>

#include "shared/upnp/gena.h"

namespace {

// The last row takes a status outside the named ones: 299 still gets "OK", the same phrase as 200.
TEST(GenaShared, ReasonPhrasesOfTheAnswers) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "OK"}, {405, "Method Not Allowed"}, {412, "Precondition Failed"},
      {500, "Internal Server Error"}, {503, "Service Unavailable"}, {299, "OK"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(gena_status_text(status), text) << status;
}

TEST(GenaShared, CallbackUrlsAreCheckedBeforeTheHost) {
  struct Case {
    std::string url;
    std::string problem;
  };
  // An empty problem means the URL is accepted. The long row puts 21 characters in front of
  // kMaxGenaCallbackLength x's, so it stays over the limit even if the constant changes. 70000 is
  // refused because a TCP port ends at 65535, and \x7f is the DEL control character.
  const std::vector<Case> cases = {
      {"http://10.0.0.2:5000/cb", ""},  // the subscriber itself
      {"http://10.0.0.2/cb", ""},
      {"http://10.0.0.2:5000/" + std::string(kMaxGenaCallbackLength, 'x'), "callback URL too long"},
      {"http://10.0.0.2:5000/a b", "callback URL holds blanks or control characters"},
      {"http://10.0.0.2:5000/a\x7f", "callback URL holds blanks or control characters"},
      {"https://10.0.0.2:5000/cb", "callback URL is not http:// with a host"},
      {"http://10.0.0.2:70000/cb", "callback URL has no usable port"},
      {"http://media.example:5000/cb", "callback host is not an IPv4 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(gena_callback_problem(c.url, "10.0.0.2"), c.problem) << c.url;
}

TEST(GenaShared, PropertySetEscapesEachValueAfterTheDeclaration) {
  // The declaration goes in front unchanged, while A&B inside a value must come out as A&amp;B or
  // the body would not parse.
  EXPECT_EQ(gena_propertyset_xml({{"Name", "A&B"}, {"Volume", "3"}}, "<?xml version=\"1.0\"?>"),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "<e:property><Name>A&amp;B</Name></e:property><e:property><Volume>3</Volume>"
            "</e:property></e:propertyset>");
  // With no properties and no declaration the envelope is still written, with its namespace.
  EXPECT_EQ(gena_propertyset_xml({}, ""),
            "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"></e:propertyset>");
}

}  // namespace
