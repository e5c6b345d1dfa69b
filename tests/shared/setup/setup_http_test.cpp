#include "shared/setup/setup_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

TEST(SetupJson, EscapesBytesAsBothFormsSay) {
    struct Case {
        std::string in, quote, update;
    } cases[] = {
        {"plain", "\"plain\"", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
        {"t\tn\nr\r", "\"t\\tn\\nr\\r\"", "\"t\\u0009n\\u000ar\\u000d\""},
        {std::string("\x01\x08\x1f", 3), "\"\\u0001\\u0008\\u001f\"", "\"\\u0001\\u0008\\u001f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\"", "\"nul\\u0000x\""},
        {"caf\xc3\xa9 \x7f", "\"caf\xc3\xa9 \x7f\"", "\"caf\xc3\xa9 \x7f\""},
        {"\xff\xfe", "\"\xff\xfe\"", "\"\xff\xfe\""},  // not decoded, not checked
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_json(c.in), c.quote) << c.in;
        EXPECT_EQ(json_escape(c.in), c.update) << c.in;
    }
}

TEST(SetupGuard, HeaderAndOriginTable) {
    struct Case {
        const char* setup;   // nullptr: no header
        const char* origin;  // nullptr: none
        const char* referer;
        bool allowed;
    } cases[] = {
        {"1", nullptr, nullptr, true},
        {nullptr, nullptr, nullptr, false},
        {"0", nullptr, nullptr, false},
        {"01", nullptr, nullptr, false},
        {" 1", nullptr, nullptr, false},
        {"1 ", nullptr, nullptr, false},
        {"true", nullptr, nullptr, false},
        {"1", "http://box.local:8300", nullptr, true},
        {"1", "http://BOX.local:8300", nullptr, true},
        {"1", "http://evil.example", nullptr, false},
        {"1", "http://box.local:8301", nullptr, false},
        {"1", "null", nullptr, false},
        {"1", nullptr, "http://box.local:8300/renderer/setup", true},
        {"1", nullptr, "http://evil.example/box.local:8300", false},
        {"1", nullptr, "http://box.local:8300@evil.example/", false},
        {"1", nullptr, "garbage", false},
    };
    for (const auto& c : cases) {
        httplib::Request req;
        req.set_header("Host", "box.local:8300");
        if (c.setup) req.set_header("X-Setup", c.setup);
        if (c.origin) req.set_header("Origin", c.origin);
        if (c.referer) req.set_header("Referer", c.referer);
        EXPECT_EQ(setup_request_allowed(req), c.allowed)
            << (c.setup ? c.setup : "-") << " " << (c.origin ? c.origin : "-") << " "
            << (c.referer ? c.referer : "-");
    }
}

TEST(SetupGuard, OnlyTheFirstHeaderCounts) {
    httplib::Request req;
    req.set_header("X-Setup", "0");
    req.set_header("X-Setup", "1");
    EXPECT_FALSE(is_setup_request(req));
}

TEST(SetupJson, SendJsonSetsTheReplyForm) {
    httplib::Response res;
    send_json(res, "{\"ok\":true}", 201);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res.body, "{\"ok\":true}");
}

}  // namespace

TEST(SetupForm, FlagIsTrueForThreeExactWordsOnly) {
    struct Case {
        const char* value;  // nullptr: field absent
        bool flag;
    } cases[] = {{"1", true},     {"true", true},  {"on", true},  {"yes", false}, {"True", false},
                 {"ON", false},   {"0", false},    {"", false},   {" 1", false},  {nullptr, false}};
    for (const auto& c : cases) {
        httplib::Request req;
        if (c.value) req.params.emplace("f", c.value);
        EXPECT_EQ(form_flag(req, "f"), c.flag) << (c.value ? c.value : "(absent)");
    }
}
