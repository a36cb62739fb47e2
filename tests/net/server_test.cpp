// Whole fetches from the local update server, in each of its fault modes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "net/download.h"
#include "tests/net/net_support.h"

using nettest::fake_server;
using clock_type = std::chrono::steady_clock;

namespace {

struct served_folder {
    served_folder()
    {
        root = nettest::make_temp_dir();
        body = nettest::pattern_bytes(50000, 7);
        nettest::write_file(root + "/img/file.bin", body);
    }
    ~served_folder()
    {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << root;
    }
    std::string root;
    std::string body;
};

struct fetched {
    int code;
    std::string body;
};

fetched fetch_from(lm_download& d, const char* path, int* cancel = nullptr)
{
    char* data = nullptr;
    int no_cancel = 0;
    d.m_curpos = d.m_totalsize = 0;  // a fresh, empty buffer each time
    int code = d.http_download(lm_download::m_host, path, &data, cancel ? cancel : &no_cancel);
    fetched f{code, std::string(data ? data : "", data ? d.m_curpos : 0)};
    free(data);
    return f;
}

}  // namespace

TEST(ServerFetch, PlainFetchAndLog)
{
    served_folder folder;
    fake_server server(folder.root);
    ASSERT_TRUE(server.ready());
    lm_download d;
    fetched f = fetch_from(d, "/img/file.bin");
    EXPECT_EQ(0, f.code);
    EXPECT_EQ(folder.body, f.body);
    EXPECT_EQ(-1, fetch_from(d, "/img/missing.bin").code);
    EXPECT_EQ(-1, fetch_from(d, "/../etc/passwd").code);
    EXPECT_TRUE(server.log_has("GET /img/file.bin -> 200 bytes=50000\n")) << server.log();
    EXPECT_TRUE(server.log_has("GET /img/missing.bin -> 404")) << server.log();
}

TEST(ServerFetch, ThroughTinyproxyWithTheDirectRouteRefused)
{
    // 300,000 bytes: a request block's zero padding made tinyproxy cut such
    // a body short.
    served_folder folder;
    std::string big = nettest::pattern_bytes(300000, 9);
    nettest::write_file(folder.root + "/img/big.bin", big);
    fake_server server(folder.root, {"--fault", "chunked", "--fault-path", "/img/file.bin"});
    ASSERT_TRUE(server.ready());
    nettest::proxy_only_route proxy("lumora s3cret");
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    lm_download d;
    EXPECT_EQ(-1, fetch_from(d, "/img/big.bin").code);  // direct: refused

    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    EXPECT_EQ(-1, fetch_from(d, "/img/big.bin").code);  // the proxy's 407
    setenv("http_proxy", "http://lumora:s3cret@127.0.0.1:3128/", 1);
    fetched f = fetch_from(d, "/img/big.bin");
    EXPECT_EQ(0, f.code);
    EXPECT_TRUE(big == f.body);
    fetched chunked = fetch_from(d, "/img/file.bin");
    EXPECT_EQ(0, chunked.code);
    EXPECT_TRUE(folder.body == chunked.body);
    setenv("http_proxy", "http://lumora:s3cret@[::1]:3128", 1);  // the same proxy over IPv6
    EXPECT_TRUE(big == fetch_from(d, "/img/big.bin").body);
    unsetenv("http_proxy");
    EXPECT_TRUE(server.log_has("GET /img/big.bin -> 200 bytes=300000\n")) << server.log();
    EXPECT_EQ(std::string::npos, proxy.log().find("s3cret"));
}

// A proxy setting the fetch cannot use stops it, and the Warning page's
// checks with it: no connection at all, not even the direct one that would
// have worked, and one line that names the variable but not its value.
TEST(ServerFetch, UnusableProxySettingConnectsNowhere)
{
    served_folder folder;
    fake_server server(folder.root);
    ASSERT_TRUE(server.ready());
    nettest::connection_counter connections;
    ASSERT_TRUE(connections.ready()) << "iptables with the comment match is needed";
    lm_download d;
    for (const char* value : {"socks5://127.0.0.1:1080", "https://127.0.0.1:3128", "http://s3cret@", "%%%"}) {
        setenv("HTTP_PROXY", value, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, fetch_from(d, "/img/file.bin").code) << value;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(-1, lm_download::get_tcp_con_status(nullptr)) << value;
        EXPECT_EQ(-1, lm_download::internet_con_status(nullptr)) << value;
        EXPECT_EQ("lumora-updater: HTTP_PROXY is not a plain http:// proxy URL; nothing is fetched without it\n",
                  said) << value;
    }
    EXPECT_EQ(0, connections.count());
    unsetenv("HTTP_PROXY");
    EXPECT_EQ(0, fetch_from(d, "/img/file.bin").code);
    EXPECT_GT(connections.count(), 0);  // the counter does see a connection
}

TEST(ServerFetch, TwelveMillionBytesEndInThreeGrowthSteps)
{
    served_folder folder;
    std::string big = nettest::pattern_bytes(12000000, 8);
    nettest::write_file(folder.root + "/big.bin", big);
    fake_server server(folder.root);
    ASSERT_TRUE(server.ready());
    lm_download d;
    char* data = nullptr;
    int cancel = 0;
    ASSERT_EQ(0, d.http_download(lm_download::m_host, "/big.bin", &data, &cancel));
    EXPECT_EQ(12000000, d.getcurdatalen());
    EXPECT_EQ(15728640, d.m_totalsize);
    EXPECT_TRUE(big == std::string(data, d.m_curpos));
    free(data);
}

struct fault_case {
    const char* mode;
    int expected;
};

class ServerFault : public testing::TestWithParam<fault_case> {};

TEST_P(ServerFault, GivesTheSoundResult)
{
    served_folder folder;
    fake_server server(folder.root, {"--fault", GetParam().mode, "--trickle-bytes", "2000", "--trickle-ms", "5"});
    ASSERT_TRUE(server.ready());
    lm_download d;
    d.m_nDataLimitMs = 1000;  // so a stall ends quickly
    auto start = clock_type::now();
    fetched f = fetch_from(d, "/img/file.bin");
    EXPECT_EQ(GetParam().expected, f.code);
    if (f.code == 0) {
        EXPECT_EQ(folder.body, f.body);
    }
    EXPECT_LT(nettest::seconds_since(start), 10.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerFault,
                         testing::Values(fault_case{"404", -1}, fault_case{"http10", -1},
                                         fault_case{"no-length", -1}, fault_case{"split-headers", 0},
                                         fault_case{"short-body", -1}, fault_case{"extra-bytes", 0},
                                         fault_case{"stall", -1}, fault_case{"trickle", 0},
                                         fault_case{"lower-case", 0}, fault_case{"large-header", 0},
                                         fault_case{"chunked", 0}, fault_case{"chunked-short", -1},
                                         fault_case{"chunked-length", 0}, fault_case{"chunked-endless", -1}),
                         [](const testing::TestParamInfo<fault_case>& info) {
                             std::string name = info.param.mode;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return "mode_" + name;
                         });

TEST(ServerFault, TrickleBelowTheLowSpeedLimitFails)
{
    // 100 bytes every 200 ms: a 500-byte second, under 1 KiB in any window
    // of one second, while every single wait is short.
    served_folder folder;
    fake_server server(folder.root, {"--fault", "trickle", "--trickle-bytes", "100", "--trickle-ms", "200"});
    ASSERT_TRUE(server.ready());
    lm_download d;
    d.m_nDataLimitMs = 1000;
    auto start = clock_type::now();
    EXPECT_EQ(-1, fetch_from(d, "/img/file.bin").code);
    EXPECT_LT(nettest::seconds_since(start), 10.0);  // the whole body would take 100 s
}

TEST(ServerFault, FaultOnceLetsTheRetrySucceed)
{
    served_folder folder;
    nettest::write_file(folder.root + "/other.bin", "other");
    fake_server server(folder.root,
                       {"--fault", "short-body", "--fault-path", "/img/file.bin", "--fault-once"});
    ASSERT_TRUE(server.ready());
    lm_download d;
    EXPECT_EQ("other", fetch_from(d, "/other.bin").body);  // another path is served plainly
    EXPECT_EQ(-1, fetch_from(d, "/img/file.bin").code);
    fetched retry = fetch_from(d, "/img/file.bin");
    EXPECT_EQ(0, retry.code);
    EXPECT_EQ(folder.body, retry.body);
}

TEST(ServerFault, CancelDuringATrickleOrAStall)
{
    for (const char* mode : {"trickle", "stall"}) {
        served_folder folder;
        fake_server server(folder.root, {"--fault", mode, "--trickle-bytes", "500", "--trickle-ms", "50"});
        ASSERT_TRUE(server.ready());
        lm_download d;
        int cancel = 0;
        auto start = clock_type::now();
        int code;
        {
            nettest::delayed_cancel later(&cancel, 400);
            code = fetch_from(d, "/img/file.bin", &cancel).code;
        }
        EXPECT_EQ(-2, code) << mode;
        EXPECT_LT(nettest::seconds_since(start), 5.0) << mode;
    }
}
