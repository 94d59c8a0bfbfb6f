/*
 * Drives the gallery's manifest and template downloads over real HTTPS against a server inside the
 * test process. Each fetch that should get an answer is preceded by script(), which sets the
 * reply, and source() points the client at that server. The results are either parsed values or
 * exact error texts, so the tests also pin down the order of the checks: status, size, parsing,
 * then step count. The recorded requests show which URLs were refused before anything was sent.
 */
#include <gtest/gtest.h>

#include "infrastructure/custom_api/gallery.hpp"
#include "support/locale_test_support.hpp"
#include "support/loopback_server.hpp"

namespace qvx::infrastructure::custom_api {
namespace {

using qvx::testing::LoopbackServer;
using qvx::testing::ScriptedReply;

// A comma goes before each step but the first, so 0 steps gives `"steps":[]`. That is still valid
// JSON and gets as far as the step count check.
std::string template_with_steps(std::size_t steps) {
    std::string list;
    for (std::size_t i = 0; i < steps; ++i)
        list += std::string(i ? "," : "") + R"({"name":"s","method":"GET","url":"u","headers":[],"extract":[]})";
    return R"({"version":1,"variables":[],"steps":[)" + list + R"(],"result_from":"r"})";
}

// A JSON text of exactly `size` bytes: the value padded with blanks.
std::string padded(std::string text, std::size_t size) {
    // Blanks after a JSON value are legal, so padding changes the size and nothing else. A size
    // below the text's length would cut the text instead.
    text.resize(size, ' ');
    return text;
}

class TemplateGallery : public ::testing::Test {
protected:
    TemplateGallerySource source() const {
        TemplateGallerySource s;
        s.base_url = server_.url("/templates/");
        // The client has to accept the loopback server's certificate, so it is given that server's
        // own CA.
        s.client.trusted_ca_pem = server_.ca_pem();
        return s;
    }
    // The expected error texts are English, so the locale is held there while a test runs.
    qvx::test::EnglishLocaleGuard english_;
    LoopbackServer server_{LoopbackServer::Scheme::Https};
};

TEST_F(TemplateGallery, ManifestListsEntriesWithTags) {
    // Entry `a` has no tags and carries an unknown member; entry `b` has tags and empty texts.
    // Both must be accepted.
    server_.script(ScriptedReply::json(
        R"({"version":1,"templates":[{"id":"a","name":"A","description":"d","author":"me","url":"https://x/a.json",)"
        R"("extra":true},{"id":"b","name":"B","description":"","author":"","tags":["t"],"url":"u"}]})"));
    auto entries = fetch_template_gallery(source());
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE((*entries)[0].tags.empty());
    EXPECT_EQ((*entries)[1].tags, std::vector<std::string>{"t"});
    EXPECT_EQ(server_.last_request()->path, "/templates/manifest.json");
    EXPECT_EQ(server_.last_request()->header("accept"), "application/json");
    // The unknown `extra` is gone and the missing tags come out as `[]`. Comparing the dumped text
    // also fixes the order of the members.
    EXPECT_EQ(template_entries_to_json(*entries)[0].dump(),
              R"({"id":"a","name":"A","description":"d","author":"me","tags":[],"url":"https://x/a.json"})");
}

TEST_F(TemplateGallery, ManifestLimitsAndErrors) {
    const std::string manifest = R"({"version":1,"templates":[]})";
    // The limit itself, 1048576 bytes, is still accepted; one byte more is refused, and the
    // message gives the actual size.
    server_.script(ScriptedReply::json(padded(manifest, kTemplateGalleryMaxBytes)));
    EXPECT_TRUE(fetch_template_gallery(source()));
    server_.script(ScriptedReply::json(padded(manifest, kTemplateGalleryMaxBytes + 1)));
    EXPECT_EQ(fetch_template_gallery(source()).error(),
              "Template gallery response too large (1048577 bytes, max 1048576)");
    // The body `{}` would fail as a manifest too, so this error shows that the status is judged
    // first.
    server_.script(ScriptedReply::json("{}", 503));
    EXPECT_EQ(fetch_template_gallery(source()).error(), "Template gallery returned HTTP 503");
    server_.script(ScriptedReply::json(R"({"templates":[]})"));
    EXPECT_EQ(fetch_template_gallery(source()).error().rfind("Failed to parse template manifest: missing field `version`", 0),
              0u);
    // One entry without its url fails the whole manifest; it is not skipped.
    server_.script(ScriptedReply::json(R"({"version":1,"templates":[{"id":"a","name":"A","description":"","author":""}]})"));
    EXPECT_NE(fetch_template_gallery(source()).error().find("missing field `url`"), std::string::npos);
}

TEST_F(TemplateGallery, TemplateFetchChecksHostSizeAndSteps) {
    // The path lies outside /templates/ on purpose: the host has to match, not the folder.
    const std::string host_url = server_.url("/elsewhere/t.json");
    server_.script(ScriptedReply::json(template_with_steps(10)));
    auto ten = fetch_template(source(), host_url);
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ(ten->steps.size(), 10u);

    server_.script(ScriptedReply::json(template_with_steps(11)));
    EXPECT_EQ(fetch_template(source(), host_url).error(), "Template has too many steps (11/10)");
    server_.script(ScriptedReply::json(template_with_steps(0)));
    EXPECT_EQ(fetch_template(source(), host_url).error(), "Template has no steps defined");
    server_.script(ScriptedReply::json(padded(template_with_steps(1), kTemplateMaxBytes)));
    EXPECT_TRUE(fetch_template(source(), host_url));
    server_.script(ScriptedReply::json(padded(template_with_steps(1), kTemplateMaxBytes + 1)));
    EXPECT_EQ(fetch_template(source(), host_url).error(), "Template response too large (524289 bytes, max 524288)");
    // This text has no steps either, but the missing field is what gets reported, so parsing comes
    // before the step count.
    server_.script(ScriptedReply::json(R"({"version":1,"variables":[],"steps":[]})"));
    EXPECT_NE(fetch_template(source(), host_url).error().find("missing field `result_from`"), std::string::npos);
    server_.script(ScriptedReply::json("{}", 404));
    EXPECT_EQ(fetch_template(source(), host_url).error(), "Template fetch returned HTTP 404");

    const auto requests = server_.requests().size();
    EXPECT_EQ(fetch_template(source(), "template.json").error().rfind("Invalid template URL: ", 0), 0u);
    const std::string mismatch = "Template URL must be from '127.0.0.1'";
    // Host and port are right here and only the scheme differs, yet the same mismatch text is
    // expected.
    EXPECT_EQ(fetch_template(source(), "http://127.0.0.1:" + std::to_string(server_.port()) + "/t.json").error(),
              mismatch);
    // localhost usually leads to the same machine, but the host is compared as written, so it does
    // not equal 127.0.0.1.
    EXPECT_EQ(fetch_template(source(), "https://localhost:" + std::to_string(server_.port()) + "/t.json").error(),
              mismatch);
    // An unchanged count proves that the three refused URLs sent no request.
    EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(TemplateGallery, NoRedirectToAnotherHost) {
    ScriptedReply redirect;
    redirect.status = 302;
    // The target has this server's own port, so a followed redirect could come back here and would
    // raise the request count above 1.
    redirect.headers = {{"Location", "https://localhost:" + std::to_string(server_.port()) + "/t.json"}};
    server_.script(redirect);
    auto result = fetch_template(source(), server_.url("/templates/t.json"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to fetch template: redirect to another host refused");
    EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace qvx::infrastructure::custom_api
