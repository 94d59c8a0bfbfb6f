/*
 * Checks how a server-sent event stream is cut into lines and events, and how text and token usage
 * are taken out of an OpenAI reply. The parser tests feed chunks and record what the callbacks
 * receive; the reply tests hand over a complete body, either one JSON object or a run of data
 * lines, and expect the same text from both.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infrastructure/providers/openai_reply.hpp"
#include "infrastructure/providers/sse_parser.hpp"

namespace qvx::infrastructure::providers {
namespace {

using domain::TokenUsage;

TEST(SseParser, DeliversLinesAndEventsSplitAnywhere) {
    std::vector<std::string> lines;
    std::vector<SseEvent> events;
    // Returning true keeps the parser going. The line arrives as a view, so it is copied into a
    // string here.
    SseParser parser([&](std::string_view l) { lines.emplace_back(l); return true; },
                     [&](const SseEvent& e) { events.push_back(e); return true; });
    // The last line has neither a newline nor a blank line after it, so it takes finish() to
    // deliver both the line and its event. The comment line shows up among the lines but makes no
    // event.
    const std::string stream = "event: delta\r\ndata: {\"a\":1}\r\n\r\n: comment\ndata: x\ndata: y\n\ndata: last";
    for (char c : stream) parser.feed(std::string_view(&c, 1));  // byte by byte
    parser.finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"event: delta", "data: {\"a\":1}", "", ": comment", "data: x", "data: y", "",
                                               "data: last"}));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, "delta");
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[1].data, "x\ny");
    EXPECT_EQ(events[2].data, "last");
}

TEST(SseParser, StopsWhenTheReaderSaysSo) {
    int seen = 0;
    SseParser parser([&](std::string_view l) { ++seen; return l != "data: [DONE]"; });
    // The third line sits in the same chunk as the stop, so a count of 2 shows that parsing ends
    // inside a feed.
    parser.feed("data: 1\ndata: [DONE]\ndata: 2\n");
    EXPECT_TRUE(parser.stopped());
    EXPECT_EQ(seen, 2);
}

TEST(OpenAiReply, JsonAndStreamGiveTheSameText) {
    const auto json = extract_openai_reply(
        R"({"choices":[{"message":{"content":"Hello world"}}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
    EXPECT_EQ(json.text, "Hello world");
    EXPECT_EQ(json.usage, (TokenUsage{3, 2, 5}));

    // A delta without content adds nothing, a data line that is not JSON is skipped, and spaces
    // around a line or a missing space after the colon do no harm.
    const auto stream = extract_openai_reply(
        "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n"
        "data: not json\n\n"
        "  data:{\"choices\":[{\"delta\":{\"content\":\" world\"}}]}  \n\n"
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
        "data: [DONE]\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" after done\"}}]}\n\n");
    EXPECT_EQ(stream.text, "Hello world");
    EXPECT_EQ(stream.usage, (TokenUsage{10, 5, 15}));  // no total: the sum
}

TEST(OpenAiReply, UsageRules) {
    EXPECT_FALSE(extract_openai_usage(nlohmann::json{{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 9}}));
    EXPECT_FALSE(extract_openai_usage(nlohmann::json::array()));
    // A number sent as a string counts as 0, so the total is 0 + 2 = 2.
    EXPECT_EQ(extract_openai_usage(nlohmann::json{{"prompt_tokens", "7"}, {"completion_tokens", 2}}), (TokenUsage{0, 2, 2}));
    // Counts are capped at the largest 32-bit value, and so is the sum, which would otherwise wrap
    // to 0.
    EXPECT_EQ(extract_openai_usage(nlohmann::json{{"prompt_tokens", 5000000000LL}, {"completion_tokens", 1}}),
              (TokenUsage{4294967295u, 1, 4294967295u}));
    // A negative total counts as missing and is replaced by the sum.
    EXPECT_EQ(extract_openai_usage(nlohmann::json{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", -3}}),
              (TokenUsage{1, 1, 2}));
    // The last usage in a stream wins; a usage of zeros does not erase an earlier one.
    const auto reply = extract_openai_reply(
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n"
        "data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":6,\"total_tokens\":10}}\n"
        "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n");
    EXPECT_EQ(reply.usage, (TokenUsage{4, 6, 10}));
    EXPECT_FALSE(extract_openai_reply(R"({"choices":[{"message":{"content":"x"}}]})").usage);
    EXPECT_EQ(extract_openai_reply(R"({"choices":[{"message":{"content":null}}]})").text, "");
}

}  // namespace
}  // namespace qvx::infrastructure::providers
