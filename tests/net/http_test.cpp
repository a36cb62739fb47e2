// HTTP fetch against a scripted peer that sends exactly the bytes a case needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/chunked.h"
#include "net/download.h"
#include "net/proxy.h"
#include "tests/net/net_support.h"

using nettest::piece;
using nettest::reply_head;
using nettest::scripted_peer;
using nettest::seconds_since;
using clock_type = std::chrono::steady_clock;

namespace {

const char kLoopback[] = "127.0.0.1";

struct fetch_result {
    int code;
    std::string body;
    int capacity;
    bool allocated;
};

// One fetch of /f from the scripted peer into a fresh buffer.
fetch_result fetch(lm_download& d, int* cancel = nullptr)
{
    char* data = nullptr;
    int no_cancel = 0;
    int code = d.http_download(kLoopback, "/f", &data, cancel ? cancel : &no_cancel);
    fetch_result r{code, std::string(data ? data : "", data ? d.m_curpos : 0), d.m_totalsize, data != nullptr};
    free(data);
    return r;
}

}  // namespace

TEST(HttpRequest, BlockIsTheRequestTextFollowedByZeros)
{
    lm_download d;
    char msg[lm_download::kRequestBlockSize];
    memset(msg, 0, sizeof(msg));
    d.sethttphead(msg, "h", "/a/b");
    EXPECT_STREQ("GET /a/b HTTP/1.1\r\nAccept:*/*\r\nHost:h\r\nConnection: Keep-Alive\r\n\r\n", msg);

    scripted_peer peer({{reply_head(0)}});
    char* data = nullptr;
    int cancel = 0;
    EXPECT_EQ(0, d.http_download(kLoopback, "/a/b", &data, &cancel));
    std::string expected = "GET /a/b HTTP/1.1\r\nAccept:*/*\r\nHost:127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
    expected.resize(1024, '\0');
    EXPECT_EQ(expected, peer.request());
    free(data);
}

TEST(HttpReplyHead, StatusAndLengthAreReadFromTheHeaderBlockOnly)
{
    struct {
        const char* head;
        int code;
        long length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 0, 12},
        {"HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length:  7 \r\nX: y\r\n\r\n", 0, 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: 268435456\r\n\r\n", 0, 268435456},
        {"HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n", -1, 0},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\n", -1, 0},
        {"HTTP/1.1 500 Oops\r\nX: HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", 0, 5},
        {"HTTP/1.1 200 Fine\r\nCONTENT-LENGTH:9\r\n\r\n", 0, 9},
        {"HTTP/1.1 2000 OK\r\nContent-Length: 9\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\nContent-Length: 6\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n", 0, lm_download::kChunkedLength},
        {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
         lm_download::kChunkedLength},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", -1, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\nContent-Length: 5\r\n\r\n", 0, 5},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n", -1, 0},
    };
    for (const auto& c : cases) {
        long length = 0;
        bool chunked = false;
        EXPECT_EQ(c.code, lm_download::parse_reply_head(c.head, static_cast<int>(strlen(c.head)), &length, &chunked))
            << c.head;
        if (c.code == 0) {
            EXPECT_EQ(c.length, length) << c.head;
            EXPECT_EQ(c.length == lm_download::kChunkedLength, chunked) << c.head;
        }
    }

    lm_download d;
    EXPECT_EQ(42ul, d.getlength("HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n"));
    EXPECT_EQ(lm_download::kNoLength, d.getlength("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(0, d.getstatus("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(-1, d.getstatus("HTTP/1.0 200 OK\r\n\r\n"));
}

TEST(HttpRequest, HostOrPathThatWouldBreakTheRequestIsRefusedWithoutConnecting)
{
    // The peer answers one connection: a refused fetch must not have used it.
    scripted_peer peer({{reply_head(0)}});
    lm_download d;
    d.m_nDataLimitMs = 2000;
    char* data = nullptr;
    int cancel = 0;
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"127.0.0.1\nX-Injected: yes", "/f"},
        {"127.0.0.1\r\nX-Injected: yes", "/f"},
        {"127.0.0.1\t", "/f"},
        {"127.0.0.1 junk", "/f"},
        {kLoopback, "/a b"},
        {kLoopback, "/f HTTP/1.0\r\nX-Injected: yes"},
        {kLoopback, "/f\x01"},
        {kLoopback, "/f\x7f"},
        // Only a host name or a dotted IPv4 address, and a path.
        {"127.0.0.1:80", "/f"},
        {"user@127.0.0.1", "/f"},
        {"[::1]", "/f"},
        {"127.1", "/f"},
        {"0x7f.0.0.1", "/f"},
        {"0x7f000001", "/f"},  // the resolver reads these as 127.0.0.1 and 1.0.0.127
        {"1.0x7f", "/f"},
        {"0127.0.0.1", "/f"},
        {"127.0.0.256", "/f"},
        {"127.0.0.1.", "/f"},
        {"a..example", "/f"},
        {"-a.example", "/f"},
        {"a/b", "/f"},
        {kLoopback, "f"},
        {kLoopback, ""},
        {kLoopback, "@evil/f"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(-1, d.http_download(r.first.c_str(), r.second.c_str(), &data, &cancel)) << r.first << r.second;
    // Anything else the manifest may carry still goes out unchanged.
    const char path[] = "/img/\xe5\x9b\xba%20v2?a=1&b=~#x";
    EXPECT_EQ(0, d.http_download(kLoopback, path, &data, &cancel));
    EXPECT_EQ(0, peer.request().find(std::string("GET ") + path + " HTTP/1.1\r\n"));
    free(data);
}

TEST(HttpReplyHead, SearchesStayInsideTheBytesReceived)
{
    // Exactly sized heap blocks without a terminating zero: the sanitizer
    // build reports any byte read past their end.
    auto exact = [](const std::string& text) { return std::vector<char>(text.begin(), text.end()); };
    std::vector<char> no_end = exact("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r");
    EXPECT_EQ(-1, lm_download::find_header_end(no_end.data(), static_cast<int>(no_end.size())));
    std::vector<char> cut_number = exact("HTTP/1.1 200 OK\r\nContent-Length: 1234");
    long length = 0;
    EXPECT_EQ(-1, lm_download::parse_reply_head(cut_number.data(), static_cast<int>(cut_number.size()), &length));
    std::vector<char> cut_name = exact("HTTP/1.1 200 OK\r\nContent-Len");
    EXPECT_EQ(-1, lm_download::parse_reply_head(cut_name.data(), static_cast<int>(cut_name.size()), &length));
    std::vector<char> full = exact("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(static_cast<int>(full.size()) - 3, lm_download::find_header_end(full.data(), static_cast<int>(full.size())));
}

TEST(HttpFetch, BodyInTheFirstReadLeavesTheProgressAlone)
{
    scripted_peer peer({{reply_head(11) + "hello world"}});
    lm_download d;
    d.m_fprogress.store(0.25f);
    fetch_result r = fetch(d);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("hello world", r.body);
    EXPECT_EQ(5242880, r.capacity);
    EXPECT_FLOAT_EQ(0.25f, d.get_progress());
}

TEST(HttpFetch, ZeroLengthStoresNothingAndAllocatesNothing)
{
    scripted_peer peer({{reply_head(0) + "junk"}});
    lm_download d;
    fetch_result r = fetch(d);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(0, d.getcurdatalen());
    EXPECT_FALSE(r.allocated);
    EXPECT_EQ(0, r.capacity);
}

TEST(HttpFetch, HeadersSplitOverSeveralReads)
{
    lm_download d;
    fetch_result r;
    {
        scripted_peer peer({{"HTTP/1.1 200 O"}, {"K\r\nContent-Len", 60}, {"gth: 4\r\n\r", 60}, {"\nbody", 60}});
        r = fetch(d);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("body", r.body);
    }

    // Up to 16 KiB of headers are read; one byte more is refused.
    std::string filler = "X-Cookie: " + std::string(lm_download::kMaxHeaderSize - 200, 'c') + "\r\n";
    std::string head = "HTTP/1.1 200 OK\r\n" + filler + "Content-Length: 2\r\n\r\n";
    head.insert(head.size() - 4, std::string(lm_download::kMaxHeaderSize - head.size(), ' '));
    ASSERT_EQ(static_cast<size_t>(lm_download::kMaxHeaderSize), head.size());
    {
        scripted_peer large({{head.substr(0, 5000)}, {head.substr(5000) + "ok", 60}});
        r = fetch(d);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("ok", r.body);
    }
    head.insert(head.size() - 4, " ");
    scripted_peer too_large({{head + "ok"}});
    EXPECT_EQ(-1, fetch(d).code);
}

TEST(HttpChunked, OnlyTheBodyBytesComeOutWhereverTheReadsSplit)
{
    const std::string message =
        "4;name=value\r\nWiki\r\n0007\r\npedia i\r\nB \r\nn chunks.\r\n\r\n0\r\nX-Sum: 1\r\n\r\ntail";
    for (size_t split = 0; split <= message.size(); split++) {
        std::string data = message;
        lm_chunked decoder(1000);
        long first = decoder.feed(&data[0], static_cast<long>(split), &data[0]);
        long second = decoder.feed(&data[split], static_cast<long>(data.size() - split), &data[first]);
        ASSERT_GE(first, 0) << split;
        ASSERT_GE(second, 0) << split;
        EXPECT_EQ("Wikipedia in chunks.\r\n", data.substr(0, first + second)) << split;
        EXPECT_TRUE(decoder.done()) << split;
    }
    const char* bad[] = {"x\r\n", "\r\n", "4\nWiki\r\n0\r\n\r\n", "4\r\nWikiXX0\r\n\r\n",
                         "4\r\nWiki\r\n0\r\nX: y\n\r\n", "3e9\r\n", "ffffffffffffffffffff\r\n"};
    for (const char* text : bad) {
        std::string data = text;
        lm_chunked decoder(1000);
        EXPECT_EQ(-1, decoder.feed(&data[0], static_cast<long>(data.size()), &data[0])) << text;
    }
    std::string cut = "5\r\nabc";
    lm_chunked decoder(1000);
    EXPECT_EQ(3, decoder.feed(&cut[0], static_cast<long>(cut.size()), &cut[0]));
    EXPECT_FALSE(decoder.done());
}

TEST(HttpChunked, SizeLinesAndTrailersAreBounded)
{
    auto decode = [](const std::string& text) {
        std::string data = text;
        lm_chunked decoder(1000);
        long n = decoder.feed(&data[0], static_cast<long>(data.size()), &data[0]);
        return n >= 0 && decoder.done() ? data.substr(0, n) : std::string("failed");
    };
    // A size line of 1 KiB, its extension or leading zeros included, and not a byte more.
    const std::string ext = ";" + std::string(lm_chunked::kMaxSizeLine - 2, 'e');
    EXPECT_EQ("abc", decode("3" + ext + "\r\nabc\r\n0\r\n\r\n"));
    EXPECT_EQ("failed", decode("3" + ext + "e\r\nabc\r\n0\r\n\r\n"));
    EXPECT_EQ("abc", decode(std::string(1023, '0') + "3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_EQ("failed", decode(std::string(1024, '0') + "3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_EQ("failed", decode("3\r\nabc\r\n0" + ext + "ee\r\n\r\n"));
    // Trailers of 16 KiB in all, their empty last line included.
    const std::string field = "X: " + std::string(lm_chunked::kMaxTrailers - 7, 'v') + "\r\n";
    EXPECT_EQ("abc", decode("3\r\nabc\r\n0\r\n" + field + "\r\n"));
    EXPECT_EQ("failed", decode("3\r\nabc\r\n0\r\nY" + field + "\r\n"));
}

TEST(HttpFetch, ChunkedRepliesGiveTheBodyOrFail)
{
    std::string body = nettest::pattern_bytes(3000, 3);
    std::string framed = "bb8\r\n" + body + "\r\n0\r\n\r\n";
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nTransfer-Encoding: chunked\r\n\r\n";
    {
        scripted_peer peer({{chunked_head + framed.substr(0, 700)}, {framed.substr(700), 60}});
        lm_download d;
        fetch_result r = fetch(d);
        EXPECT_EQ(0, r.code);
        EXPECT_TRUE(body == r.body);
        EXPECT_EQ(1, d.get_length_unknown());  // the display pulses instead of a fraction
    }
    const std::vector<std::string> failing = {chunked_head + framed.substr(0, framed.size() - 5),
                                              chunked_head + "zz\r\n" + body,
                                              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                  std::string("10000001\r\n") + body};
    for (const std::string& reply : failing) {
        scripted_peer peer({{reply}});
        lm_download d;
        EXPECT_EQ(-1, fetch(d).code);
    }
}

TEST(HttpFetch, HeaderBlockMustEndWithinItsLimit)
{
    // Header lines that keep coming for about a second, each in time for
    // the low-speed limit, before the block ends.
    std::vector<piece> slow_head = {{"HTTP/1.1 200 OK\r\n"}};
    for (int i = 0; i < 10; i++)
        slow_head.push_back({"X-Filler: " + std::string(1000, 'f') + "\r\n", 100});
    slow_head.push_back({"Content-Length: 2\r\n\r\nok", 100});
    lm_download d;
    {
        scripted_peer peer(slow_head);
        fetch_result r = fetch(d);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("ok", r.body);
        EXPECT_EQ(0, d.get_length_unknown());
    }
    d.m_nHeaderLimitMs = 300;
    scripted_peer peer(slow_head);
    EXPECT_EQ(-1, fetch(d).code);
}

TEST(HttpFetch, BodyEndingOnAReadBoundaryIsStoredWhole)
{
    std::string body = nettest::pattern_bytes(2048, 1);
    scripted_peer peer({{reply_head(body.size())}, {body.substr(0, 1000), 100}, {body.substr(1000), 100}});
    lm_download d;
    fetch_result r = fetch(d);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(body, r.body);
    // Updated after the intermediate block, not after the last.
    EXPECT_GT(d.get_progress(), 0.0f);
    EXPECT_LT(d.get_progress(), 1.0f);
}

TEST(HttpFetch, BytesBeyondTheDeclaredLengthAreDropped)
{
    {
        scripted_peer peer({{reply_head(5) + "abcdeXYZ"}});
        lm_download d;
        fetch_result r = fetch(d);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("abcde", r.body);
    }
    std::string body = nettest::pattern_bytes(3000, 2);
    scripted_peer peer({{reply_head(body.size()) + body.substr(0, 100)}, {body.substr(100) + "EXTRA", 100}});
    lm_download d;
    fetch_result r = fetch(d);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(body, r.body);
}

TEST(HttpFetch, BadHeaderBlocksFailBeforeAnythingIsAllocated)
{
    const std::vector<std::vector<piece>> scripts = {
        {{"HTTP/1.1 200 OK\r\n" + std::string(1100, 'a')}},              // no end within 1024 bytes
        {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n"}},                  // closed inside the headers
        {},                                                               // closed at once
        {{"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc"}},
        {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"}},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\nabc"}},   // above the largest image
        {{"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc"}},
    };
    for (size_t i = 0; i < scripts.size(); i++) {
        scripted_peer peer(scripts[i]);
        lm_download d;
        fetch_result r = fetch(d);
        EXPECT_EQ(-1, r.code) << "script " << i;
        EXPECT_FALSE(r.allocated) << "script " << i;
        EXPECT_EQ(0, d.m_totalsize) << "script " << i;
    }
}

TEST(HttpFetch, CancelEndsAStalledFetchAtOnce)
{
    // Stalled in the middle of the body, and before any reply at all.
    const std::vector<std::vector<piece>> scripts = {{{reply_head(5000) + "abc"}}, {}};
    for (const auto& script : scripts) {
        scripted_peer peer(script, true);
        lm_download d;
        int cancel = 0;
        auto start = clock_type::now();
        int code;
        {
            nettest::delayed_cancel later(&cancel, 300);
            code = fetch(d, &cancel).code;
        }
        EXPECT_EQ(-2, code);
        EXPECT_LT(seconds_since(start), 5.0);  // far below the data time limit
    }
}

TEST(HttpFetch, UnreachableOrUnusableTargetsFail)
{
    lm_download d;
    char* data = nullptr;
    int cancel = 0;
    EXPECT_EQ(-1, d.http_download(kLoopback, "/f", &data, &cancel));  // nothing listens on port 80
    EXPECT_EQ(-1, d.http_download("", "/f", &data, &cancel));
    EXPECT_EQ(-1, d.http_download("no-such-host.invalid", "/f", &data, &cancel));
    std::string long_path = "/" + std::string(1000, 'p');
    EXPECT_EQ(-1, d.http_download(kLoopback, long_path.c_str(), &data, &cancel));
    EXPECT_EQ(nullptr, data);
}

TEST(HttpBuffer, GrowsInFiveMiBStepsAndFreesWhatItHeldWhenGrowthFails)
{
    lm_download d;
    char* data = nullptr;
    std::string block = nettest::pattern_bytes(1024, 5);
    ASSERT_EQ(0, d.writedata(&data, block.data(), 0));
    EXPECT_EQ(nullptr, data);
    ASSERT_EQ(0, d.writedata(&data, block.data(), 1));
    EXPECT_EQ(5242880, d.m_totalsize);
    for (int left = 12000000 - 1; left > 0; left -= 1024)
        ASSERT_EQ(0, d.writedata(&data, block.data(), left < 1024 ? left : 1024));
    EXPECT_EQ(12000000, d.m_curpos);
    EXPECT_EQ(15728640, d.m_totalsize);
    EXPECT_EQ(block[0], data[0]);
    EXPECT_EQ(0, memcmp(block.data(), data + 1, 1024));

    // Pretend the buffer is already at the largest size: the next growth is
    // refused, and the block held so far is released (the leak checker of
    // the sanitizer build would report it otherwise).
    d.m_curpos = d.m_totalsize = static_cast<int>(lm_download::kMaxImageSize + lm_download::kGrowStep) - 10;
    EXPECT_EQ(-1, d.writedata(&data, block.data(), 1024));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0, d.m_curpos);
    EXPECT_EQ(0, d.m_totalsize);
}

TEST(HttpProxy, SettingsAreReadAsCurlReadsThemAndRefusedWhenOdd)
{
    lm_net::http_route route;
    ASSERT_EQ(0, lm_net::parse_proxy_url("http://proxy.example:3128/", &route));
    EXPECT_EQ("proxy.example", route.host);
    EXPECT_EQ(3128, route.port);
    EXPECT_EQ("", route.authorization);
    ASSERT_EQ(0, lm_net::parse_proxy_url("HTTP://al%40x:p%3Ass@10.0.0.1", &route));
    EXPECT_EQ("10.0.0.1", route.host);
    EXPECT_EQ(1080, route.port);
    EXPECT_EQ("Basic YWxAeDpwOnNz", route.authorization);  // "al@x:p:ss"
    ASSERT_EQ(0, lm_net::parse_proxy_url("proxy:8080", &route));
    EXPECT_EQ(8080, route.port);
    for (const char* bad : {"", "socks5://proxy:1080", "https://proxy:3128", "http://", "http://:3128",
                            "http://proxy:0", "http://proxy:65536", "http://proxy:80x", "http://proxy:",
                            "http://pro xy:3128", "http://proxy:3128\r\nX: y", "http://::1:3128",
                            "http://[::1", "http://[::1]x", "http://[127.0.0.1]:3128", "http://[fe80::1%25lo]",
                            "http://pro:xy:3128", "http://proxy:3128/path", "http://u:p%0d%0a@proxy",
                            "http://u:p%4@proxy"}) {
        EXPECT_EQ(-1, lm_net::parse_proxy_url(bad, &route)) << bad;
    }
    ASSERT_EQ(0, lm_net::parse_proxy_url("http://u:p@[::1]:3128/", &route));
    EXPECT_EQ("::1", route.host);
    EXPECT_EQ(3128, route.port);
    ASSERT_EQ(0, lm_net::parse_proxy_url("[2001:db8::7]", &route));
    EXPECT_EQ("2001:db8::7", route.host);
    EXPECT_EQ(1080, route.port);

    EXPECT_TRUE(lm_net::no_proxy_matches("*", "a.b"));
    EXPECT_TRUE(lm_net::no_proxy_matches("localhost, .Example.COM", "img.example.com"));
    EXPECT_TRUE(lm_net::no_proxy_matches("example.com", "example.com"));
    EXPECT_TRUE(lm_net::no_proxy_matches("x,example.com", "a.example.com"));
    EXPECT_FALSE(lm_net::no_proxy_matches("example.com", "badexample.com"));
    EXPECT_FALSE(lm_net::no_proxy_matches("", "example.com"));
    EXPECT_FALSE(lm_net::no_proxy_matches("*.example.com,a*", "example.com"));

    // The lower-case name wins; no_proxy exempts; an odd value stops the
    // route instead of leaving it direct.
    setenv("http_proxy", "http://lower:1", 1);
    setenv("HTTP_PROXY", "http://upper:2", 1);
    EXPECT_EQ("lower", lm_net::route_for_host("h.example").host);
    unsetenv("http_proxy");
    EXPECT_EQ("upper", lm_net::route_for_host("h.example").host);
    setenv("NO_PROXY", "example", 1);
    EXPECT_FALSE(lm_net::route_for_host("h.example").via_proxy);
    setenv("HTTP_PROXY", "ftp://upper:2", 1);
    EXPECT_EQ(nullptr, lm_net::route_for_host("h.example").unusable);  // exempt: the setting does not apply
    unsetenv("NO_PROXY");
    lm_net::http_route stopped = lm_net::route_for_host("h.example");
    EXPECT_STREQ("HTTP_PROXY", stopped.unusable);
    EXPECT_EQ("", stopped.host);
    unsetenv("HTTP_PROXY");
    lm_net::http_route direct = lm_net::route_for_host("h.example");
    EXPECT_EQ(nullptr, direct.unusable);
    EXPECT_FALSE(direct.via_proxy);
    EXPECT_EQ("h.example", direct.host);
    EXPECT_EQ(80, direct.port);
}

TEST(HttpProxy, RequestCarriesTheWholeUriAndCredentialsWithoutPadding)
{
    // The scripted peer on port 80 plays the proxy; the server's name need not resolve.
    setenv("http_proxy", "http://us%3Aer:pw@127.0.0.1:80", 1);
    scripted_peer peer({{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}});
    lm_download d;
    char* data = nullptr;
    int cancel = 0;
    EXPECT_EQ(-1, d.http_download("images.invalid", "/a/b", &data, &cancel));
    unsetenv("http_proxy");
    EXPECT_EQ("GET http://images.invalid/a/b HTTP/1.1\r\nAccept:*/*\r\nHost:images.invalid\r\n"
              "Proxy-Authorization: Basic dXM6ZXI6cHc=\r\nConnection: Keep-Alive\r\n\r\n",
              peer.request());
    EXPECT_EQ(nullptr, data);
}

TEST(HttpFetch, CancelDuringANameLookupThatNeverEnds)
{
    // The namespace's name server is loopback: a socket that swallows the
    // queries makes every lookup hang until the resolver gives up.
    int dns = nettest::bound_socket(SOCK_DGRAM, "127.0.0.1", 53);
    ASSERT_GE(dns, 0);
    lm_download d;
    char* data = nullptr;
    int cancel = 0;
    auto start = clock_type::now();
    int code;
    {
        nettest::delayed_cancel later(&cancel, 300);
        code = d.http_download("never-answered.example", "/f", &data, &cancel);
    }
    EXPECT_EQ(-2, code);
    EXPECT_LT(seconds_since(start), 2.0);  // the resolver itself waits 5 s per try
    cancel = 0;
    d.m_nConnectLimitMs = 500;
    EXPECT_EQ(-1, d.http_download("never-answered.example", "/f", &data, &cancel));
    EXPECT_EQ(nullptr, data);
    close(dns);
}
