#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "infrastructure/providers/iflytek_wire.hpp"

namespace qvx::infrastructure::providers {
namespace {

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string b64(const unsigned char* data, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n)));
    return out;
}

std::string b64_decode(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    out.resize(n - std::count(s.begin(), s.end(), '='));
    return out;
}

// 2023-01-02 15:04:05 UTC, a Monday.
const auto kMonday = std::chrono::system_clock::time_point(std::chrono::seconds(1672671845));

TEST(IFlytekWire, SignedUrlCarriesEveryValueEncoded) {
    EXPECT_EQ(iflytek_date(kMonday), "Mon, 02 Jan 2023 15:04:05 GMT");
    const std::string origin = iflytek_signature_origin("iat.example", "Mon, 02 Jan 2023 15:04:05 GMT");
    EXPECT_EQ(origin, "host: iat.example\ndate: Mon, 02 Jan 2023 15:04:05 GMT\nGET /v2/iat HTTP/1.1");

    const std::string url = build_iflytek_auth_url("key-1", "secret-1", kMonday, "iat.example");
    const std::string prefix = "wss://iat.example/v2/iat?authorization=";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    const auto date_at = url.find("&date=");
    const auto host_at = url.find("&host=");
    const std::string authorization = url.substr(prefix.size(), date_at - prefix.size());
    EXPECT_EQ(url.substr(date_at + 6, host_at - date_at - 6), "Mon%2C%2002%20Jan%202023%2015%3A04%3A05%20GMT");
    EXPECT_EQ(url.substr(host_at + 6), "iat.example");
    // Base64 "+", "/" and "=" never travel raw in the query.
    EXPECT_EQ(authorization.find_first_of("+/="), std::string::npos) << authorization;

    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), "secret-1", 8, reinterpret_cast<const unsigned char*>(origin.data()), origin.size(), mac, &len);
    EXPECT_EQ(b64_decode(percent_decode(authorization)),
              R"(api_key="key-1", algorithm="hmac-sha256", headers="host date request-line", signature=")" +
                  b64(mac, len) + "\"");
}

TEST(IFlytekWire, LanguageTable) {
    using L = IFlytekLanguage;
    EXPECT_EQ(map_iflytek_language(std::nullopt), (L{"zh_cn", "mandarin"}));
    EXPECT_EQ(map_iflytek_language("zh-CN"), (L{"zh_cn", "mandarin"}));
    EXPECT_EQ(map_iflytek_language("en"), (L{"en_us", ""}));
    EXPECT_EQ(map_iflytek_language("en-us"), (L{"zh_cn", "mandarin"}));  // exact, case-sensitive
    EXPECT_EQ(map_iflytek_language("ru-RU"), (L{"ru-ru", ""}));
    EXPECT_EQ(map_iflytek_language(""), (L{"zh_cn", "mandarin"}));
}

TEST(IFlytekWire, FrameSequence) {
    const IFlytekLanguage lang{"en_us", ""};
    EXPECT_EQ(build_iflytek_frame(0, 3, "ab", "app-9", lang),
              R"({"common":{"app_id":"app-9"},"business":{"language":"en_us","domain":"iat","accent":"","ptt":1},)"
              R"("data":{"status":0,"format":"audio/L16;rate=16000","encoding":"raw","audio":"YWI="}})");
    EXPECT_EQ(build_iflytek_frame(1, 3, "c", "app-9", lang),
              R"({"common":null,"business":null,"data":{"status":1,"format":"audio/L16;rate=16000","encoding":"raw","audio":"Yw=="}})");
    EXPECT_EQ(nlohmann::json::parse(build_iflytek_frame(2, 3, "d", "app-9", lang))["data"]["status"], 2);
    EXPECT_EQ(nlohmann::json::parse(build_iflytek_frame(0, 1, "d", "app-9", lang))["data"]["status"], 0);
}

TEST(IFlytekWire, RepliesExtendTheTranscript) {
    std::string transcript = "x";
    auto partial = read_iflytek_response(
        R"({"code":0,"message":"success","data":{"status":1,"result":{"ws":[{"cw":[{"w":"a"},{"w":"b"}]},{"cw":[{"w":"c"}]}],"sn":1}}})");
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(append_iflytek_words(*partial, transcript), IFlytekStep::Continue);
    EXPECT_EQ(transcript, "xabc");
    auto last = read_iflytek_response(R"({"code":0,"data":{"status":2}})");
    ASSERT_TRUE(last);
    EXPECT_EQ(append_iflytek_words(*last, transcript), IFlytekStep::Finished);
    EXPECT_EQ(transcript, "xabc");
    auto no_data = read_iflytek_response(R"({"code":0,"data":null})");
    ASSERT_TRUE(no_data);
    EXPECT_EQ(append_iflytek_words(*no_data, transcript), IFlytekStep::Continue);
    auto busy = read_iflytek_response(R"({"code":1,"message":"busy","data":{"status":2,"result":{"ws":[{"cw":[{"w":"z"}]}]}}})");
    ASSERT_TRUE(busy);
    EXPECT_EQ(append_iflytek_words(*busy, transcript).error(), "code=1, msg=busy");
    EXPECT_EQ(transcript, "xabc");

    for (const char* unreadable : {R"({"message":"no code"})", R"({"code":0,"data":{"status":300}})",
                                   R"({"code":0,"code":1})", R"({"code":0,"data":{"result":null}})", "not json"})
        EXPECT_FALSE(read_iflytek_response(unreadable)) << unreadable;
}

TEST(IFlytekWire, DuplicateKeysAndSizeLimits) {
    // The first key in text order that comes again is named, however many members there are.
    std::string wide = R"({"code":0,"data":{"status":1,"result":{)";
    for (int i = 0; i < 20000; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
    const std::vector<std::pair<std::string, std::string>> duplicates{
        {wide + R"("ws":[],"k7":1,"k3":2}}})", "duplicate field `k3`"},
        {R"({"code":0,"message":"a","data":null,"message":"b","code":1})", "duplicate field `code`"},
        {R"({"code":0,"data":{"status":1,"result":{"ws":[{"cw":[{"w":"a","w":"b"}]}]}}})", "duplicate field `w`"},
    };
    for (const auto& [text, message] : duplicates) {
        auto reply = read_iflytek_response(text);
        ASSERT_FALSE(reply) << message;
        EXPECT_EQ(reply.error(), message);
    }
    auto wide_ok = read_iflytek_response(wide + R"("ws":[{"cw":[{"w":"ok"}]}]}}})");
    ASSERT_TRUE(wide_ok) << wide_ok.error();
    EXPECT_EQ(wide_ok->words, "ok");

    const std::string big = R"({"code":0,"message":")" + std::string(kIFlytekMaxReplyBytes, 'x') + R"("})";
    EXPECT_EQ(read_iflytek_response(big).error().rfind("reply of ", 0), 0u);

    std::string transcript(kIFlytekMaxTranscriptBytes - 1, 'x');
    IFlytekResponse words{0, "", true, 1, "ab"};
    EXPECT_EQ(append_iflytek_words(words, transcript).error(),
              "transcript is larger than the limit of " + std::to_string(kIFlytekMaxTranscriptBytes) + " bytes");
    EXPECT_EQ(transcript.size(), kIFlytekMaxTranscriptBytes - 1);
    words.words = "a";
    EXPECT_EQ(append_iflytek_words(words, transcript), IFlytekStep::Continue);
}

}  // namespace
}  // namespace qvx::infrastructure::providers
