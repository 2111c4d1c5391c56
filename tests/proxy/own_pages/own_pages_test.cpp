// The running proxy's status page in each form: text for curl and scripts
// exactly as before, HTML for a browser and JSON when asked for, each with
// its head; HEAD gets the head alone.
#include "proxy/own_pages/own_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "http/header_fields.h"
#include "proxy/own_pages/status_page_html.h"
#include "support/fake_server.h"
#include "support/json_value.h"
#include "support/proxy_process.h"

namespace {

const char kChromiumAccept[] =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.7";

TEST(OwnPagesTest, TheStatusPageFormFollowsAccept) {
    // The fifth case shows that field names match regardless of case and that a second Accept
    // field counts, so application/json at q=1 beats text/plain at q=0.5; the sixth shows that
    // text/html and text/plain at equal weight give text, not HTML.
    const std::pair<HeaderFields, StatusPageForm> cases[] = {
        {{}, StatusPageForm::kText},
        {{{"Accept", "*/*"}}, StatusPageForm::kText},
        {{{"Accept", kChromiumAccept}}, StatusPageForm::kHtml},
        {{{"Accept", "application/json"}}, StatusPageForm::kJson},
        {{{"Accept", "text/plain;q=0.5"}, {"accept", "application/json"}}, StatusPageForm::kJson},
        {{{"Accept", "text/html"}, {"Accept", "text/plain"}}, StatusPageForm::kText},
    };
    for (const auto& [headers, form] : cases) EXPECT_EQ(statusPageFormFor(headers), form);
}

class OwnPagesProcessTest : public ::testing::Test {
protected:
    // Each test starts its own proxy process with localhost:7144 as its upstream; startProxy fills
    // port_ with the port it listens on, which every ask() then dials.
    void SetUp() override { proxy_ = fake::ProxyProcess::startProxy("localhost:7144", &port_); }

    // The answer to `method` /?status with `accept` (none when empty), split into head and body.
    std::pair<std::string, std::string> ask(const std::string& method, const std::string& accept) {
        // The request is built by hand so the exact bytes on the wire decide the form, and the
        // Host field carries the port the proxy reported.
        std::string request = method + " /?status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!accept.empty()) request += "Accept: " + accept + "\r\n";
        std::string answer = fake::exchange(port_, request + "\r\n");
        size_t end = answer.find("\r\n\r\n");
        // A reply with no blank line comes back whole as the head with an empty body, so the head
        // comparisons fail and print it.
        if (end == std::string::npos) return {answer, ""};
        // end + 4 keeps the closing CRLF CRLF in the head, which is why every expected head below
        // ends in "\r\n\r\n".
        return {answer.substr(0, end + 4), answer.substr(end + 4)};
    }

    std::unique_ptr<fake::ProxyProcess> proxy_;
    uint16_t port_ = 0;
};

// Returns the value after "Content-Length: " up to the next CR, or "" when the field is absent; 16
// is the length of that label, so "Content-Length: 812\r\n" gives "812".
std::string contentLength(const std::string& head) {
    size_t at = head.find("Content-Length: ");
    return at == std::string::npos ? "" : head.substr(at + 16, head.find('\r', at) - at - 16);
}

TEST_F(OwnPagesProcessTest, AnswersEachFormWithItsHead) {
    // Four Accept values that must all keep the plain text form, with an empty string meaning no
    // Accept field at all.
    for (const char* accept : {"", "*/*", "text/plain", "text/*"}) {
        auto [head, body] = ask("GET", accept);
        // The text head carries only Connection, Content-Type and Content-Length, with no policy,
        // caching or Vary fields, and its length must equal the body actually received.
        EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") << accept;
        // rfind with position 0 is a starts-with test: the body must open with the program name,
        // version and the listening line.
        EXPECT_EQ(body.rfind("tovix_proxy " TOVIX_PROXY_VERSION "\n  listening on:", 0), 0u) << accept;
    }

    // The fields the HTML head adds after Content-Length, in this exact order: the page's policy,
    // nosniff, no-store and Vary: Accept, then the blank line.
    const std::string browserFields = "Content-Security-Policy: " + statusPageHtmlPolicy() +
                                      "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
                                      "Vary: Accept\r\n\r\n";
    auto [htmlHead, html] = ask("GET", kChromiumAccept);
    EXPECT_EQ(htmlHead, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: " + std::to_string(html.size()) + "\r\n" + browserFields);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u) << html;
    // The listening address carries the port this process got, so the HTML is built from live
    // state.
    EXPECT_NE(html.find("<th>listening on</th><td>127.0.0.1:" + std::to_string(port_) + "</td>"), std::string::npos);

    auto [jsonHead, json] = ask("GET", "application/json");
    // The JSON head ends with the same three fields as the HTML head but has no
    // Content-Security-Policy.
    EXPECT_EQ(jsonHead, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\n"
                        "Content-Length: " + std::to_string(json.size()) +
                            "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nVary: Accept\r\n\r\n");
    fake::JsonValue page = fake::parseJson(json);
    EXPECT_EQ(page["port"].integer(), port_);
    EXPECT_EQ(page["peercast_server"].string(), "localhost:7144");
    // The status request itself is being answered locally while the page is made, so the count is
    // at least 1.
    EXPECT_GE(page["connections"]["answering_locally"].integer(), 1);

    // HEAD: the head alone, with the length the page had.
    for (const char* accept : {"", kChromiumAccept, "application/json"}) {
        auto [head, body] = ask("HEAD", accept);
        EXPECT_EQ(body, "") << accept;
        // A HEAD answer keeps the Content-Length the GET body would have had, so it must not be
        // "0".
        EXPECT_NE(contentLength(head), "0") << head;
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\n", 0), 0u) << head;
        // Vary: Accept appears exactly when the request sent an Accept field; with none the head
        // has no Vary.
        EXPECT_EQ(head.find("Vary: Accept") != std::string::npos, *accept != '\0') << head;
    }
    EXPECT_EQ(proxy_->waitForExit(0), -1);
    // None of the requests above may make the proxy write to its error output.
    EXPECT_EQ(proxy_->stderrText(), "");
}

}  // namespace
