// Round trips of the control-service client against the local dev service:
// one client reusing its connection, and a fresh client (new connection) per
// request. Then hostile and large answers just under the 64 MiB answer cap,
// each read by the real client from a plain server in another process: how
// long the request keeps the calling thread and how far it raises the peak
// resident size (VmHWM). Goal: no answer under the cap costs more than 5 s or
// raises the peak by more than 512 MiB.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "agent/api.h"
#include "fixtures/devservice/devservice.h"

namespace {

using vanto_ai::agent::ApiClient;
using vanto_ai::agent::fetch_hello;
using vanto_ai::agent::format_api_error;
using vanto_ai::agent::list_calls;
using vanto_ai::agent::make_api_client;

// Starts the in-process dev service once and seeds it with the account "bench" and 50 pending
// calls, which BM_ListFiftyCalls expects to read back exactly.
struct Service {
    vanto_ai::devservice::DevService service;
    Service() {
        (void)service.start();
        service.add_account(vanto_ai::devservice::Account{"bench", 1, "b@example.com", 1, true});
        for (int i = 0; i < 50; ++i) {
            char id[40];
            // Pads i to twelve digits, so i = 7 gives an id ending in 000000000007, and each of
            // the 50 calls has its own id.
            std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012d", i);
            service.add_call({{"id", id}, {"vanto", {{"id", i}, {"title", "T"}}}, {"name", "run_command"},
                              {"arguments", {{"command", "echo hi"}}}, {"mode", "auto"}, {"status", "pending"}});
        }
    }
};

// A function-local static, so the service starts on first use and all three round-trip benchmarks
// share one service.
Service& shared() {
    static Service s;
    return s;
}

void BM_HelloReusedConnection(benchmark::State& state) {
    auto client = make_api_client(shared().service.base_url(), "bench");
    for (auto _ : state) {
        auto hello = fetch_hello(client);
        if (!hello.ok()) state.SkipWithError("hello failed");
        // Clears what the service has recorded of requests after each iteration, so it does not
        // build up over many iterations.
        shared().service.clear_requests();
    }
}
BENCHMARK(BM_HelloReusedConnection);

void BM_HelloFreshClient(benchmark::State& state) {
    for (auto _ : state) {
        auto client = make_api_client(shared().service.base_url(), "bench");
        auto hello = fetch_hello(client);
        if (!hello.ok()) state.SkipWithError("hello failed");
        shared().service.clear_requests();
    }
}
BENCHMARK(BM_HelloFreshClient);

void BM_ListFiftyCalls(benchmark::State& state) {
    auto client = make_api_client(shared().service.base_url(), "bench");
    for (auto _ : state) {
        auto calls = list_calls(client);
        // Fails the run unless the listing has exactly the 50 calls seeded in Service.
        if (!calls.ok() || calls->size() != 50) state.SkipWithError("list failed");
        shared().service.clear_requests();
    }
}
BENCHMARK(BM_ListFiftyCalls);

// ---- Large answers ----------------------------------------------------------

constexpr std::size_t kJustUnderCap = (std::size_t{63} << 20);

// Returns the number after a field of /proc/self/status, in kB, or -1 if the field is absent;
// substr(n + 1) skips the character after the colon, and stol skips any remaining whitespace.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
    return -1;
}

// Answers every connection with the one body, in a child process of its own
// so that the body it holds does not count in the measured process. The child
// only reads, writes and accepts: no allocation after the fork.
struct BodyServer {
    pid_t pid = -1;
    int port = 0;

    // Binds to port 0 on loopback so the kernel picks a free port, which getsockname reads back;
    // on any failure it returns with pid -1 and port 0, which large_answer treats as no server.
    explicit BodyServer(const std::string& body) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
        char head[128];
        // Builds the response head before the fork, so the child only needs fixed buffers.
        const int head_len = std::snprintf(head, sizeof head,
                                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                           "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                                           body.size());
        // If the fork fails, pid is -1 and this branch also runs, closing the socket. The parent
        // closes its listening socket and only the child keeps accepting.
        pid = ::fork();
        if (pid != 0) {
            ::close(fd);
            return;
        }
        // The child never leaves this loop; the destructor ends it with SIGKILL.
        while (true) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            // The request: its head, then as many body bytes as it announces.
            char buf[65536];
            std::size_t have = 0;
            long want = -1;
            // Reads until the head and all body bytes it announces have arrived, the peer closes,
            // or the request cannot fit. For example, a 200-byte head with Content-Length 50 gives
            // want = 250.
            while (true) {
                // Leaves one byte free for the terminating NUL, so strstr and strcasestr never
                // read past the data.
                ssize_t r = ::read(c, buf + have, sizeof buf - have - 1);
                if (r <= 0) break;
                have += static_cast<std::size_t>(r);
                buf[have] = '\0';
                char* end = std::strstr(buf, "\r\n\r\n");
                if (!end) continue;
                const char* cl = strcasestr(buf, "content-length:");
                // Adding 15 skips the text "content-length:"; without that header the body length
                // is taken as 0.
                long body_len = cl ? std::strtol(cl + 15, nullptr, 10) : 0;
                want = static_cast<long>(end + 4 - buf) + body_len;
                if (static_cast<long>(have) >= want) break;
                // A request larger than the buffer is not read in full; the answer is sent anyway.
                if (want > static_cast<long>(sizeof buf) - 1) break;
            }
            (void)!::write(c, head, static_cast<std::size_t>(head_len));
            for (std::size_t off = 0; off < body.size();) {
                ssize_t w = ::write(c, body.data() + off, body.size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            ::shutdown(c, SHUT_WR);
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }
    ~BodyServer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A fixed-size struct with a char array instead of a string, so the child can send it through the
// pipe as raw bytes.
struct Measured {
    double seconds = 0;
    double peak_growth_mib = 0;
    bool ok = false;
    char text[160] = {};
};

// Runs one request in a child process (a fresh heap, a peak of its own) and
// reports its time, its peak growth and what it gave.
Measured measure(const std::string& base,
                 const std::function<std::string(ApiClient&, bool&)>& request) {
    int fds[2];
    Measured m;
    // If there is no pipe or no child, the result stays default with ok false.
    if (::pipe(fds) != 0) return m;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ApiClient client = make_api_client(base, "bench");
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long rss_before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        Measured out;
        std::string text = request(client, out.ok);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Peak growth is VmHWM after the request minus VmRSS before it, converted from kB to MiB:
        // 10,240 kB before and a peak of 534,528 kB give 512 MiB.
        out.peak_growth_mib = static_cast<double>(status_kib("VmHWM:") - rss_before) / 1024.0;
        // The client's text is cut to 159 characters plus the NUL.
        std::snprintf(out.text, sizeof out.text, "%s", text.c_str());
        (void)!::write(fds[1], &out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    if (child > 0) {
        // A short read, for example when the child dies before writing, resets the result, so ok
        // stays false.
        if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m = Measured{};
        ::waitpid(child, nullptr, 0);
    }
    ::close(fds[0]);
    return m;
}

// Joins copies of unit with commas until one more copy and tail would reach size; the check leaves
// out the comma, yet the result never exceeds size. With head "[", unit "[]", tail "]" and size
// 10, the result is "[[],[],[]]", exactly 10 bytes.
std::string padded(std::string head, const std::string& unit, const std::string& tail,
                   std::size_t size = kJustUnderCap) {
    head.reserve(size + unit.size() + tail.size());
    bool first = true;
    while (head.size() + unit.size() + tail.size() < size) {
        if (!first) head += ',';
        head += unit;
        first = false;
    }
    head += tail;
    return head;
}

// Strings in each call hold escapes and brackets, so the reader meets the shapes a real listing
// has.
std::string listed_call(int i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return std::string(R"({"id":")") + id + R"(","vanto":{"id":)" + std::to_string(1000 + i % 17) +
           R"(,"title":"Site build \u2014 nightly"},"name":"run_command","arguments":{"command":"cd ~/projects/site && npm run build -- --mode production | tee build.log","cwd":"~/projects/site","timeout_seconds":600,"env":["A=1","B=2"],"note":"escaped \"quotes\" and \\ backslashes [not nesting] {nor this}"},"mode":"auto","status":"pending"})";
}

std::string listing(std::size_t size) {
    std::string text = R"({"calls":[)";
    text.reserve(size + 1024);
    // A call is added only while at least 600 bytes remain below size, which leaves room for one
    // more call and the closing "]}".
    for (int i = 0; text.size() + 600 < size; ++i) {
        if (i > 0) text += ',';
        text += listed_call(i);
    }
    text += "]}";
    return text;
}

// A call object left open at "arguments":, for each Fetch case to append its own value and the
// closing brace.
const char* kCallHead = R"({"id":"00000000-0000-4000-8000-000000000001","vanto":{"id":7},"name":"run_command",)"
                        R"("mode":"auto","status":"pending","arguments":)";

enum class Ask { List, Fetch, Result };

std::string ask(Ask what, ApiClient& client, bool& ok) {
    using namespace vanto_ai::agent;
    // The same id as in kCallHead.
    constexpr char kId[] = "00000000-0000-4000-8000-000000000001";
    switch (what) {
        case Ask::List: {
            auto calls = list_calls(client);
            ok = calls.ok();
            // Either count or error text becomes the benchmark's label.
            return ok ? std::to_string(calls->size()) + " calls" : format_api_error(calls.error());
        }
        case Ask::Fetch: {
            auto call = fetch_call(client, kId);
            ok = call.ok();
            return ok ? "a call" : format_api_error(call.error());
        }
        case Ask::Result: {
            auto posted = post_call_result(client, kId, "done", "out", "sum", "");
            ok = posted.ok();
            return ok ? "posted" : format_api_error(posted.error());
        }
    }
    return "";
}

// Each iteration builds the body, serves it from a child process and measures one request in
// another child, so neither the body nor the reading counts in this process's memory.
void large_answer(benchmark::State& state, Ask what, const std::function<std::string()>& make_body) {
    for (auto _ : state) {
        std::size_t size = 0;
        Measured m;
        {
            std::string body = make_body();
            size = body.size();
            BodyServer server(body);
            // The server child already has the body from the fork, so this process empties its own
            // copy before measuring.
            body = std::string();
            if (server.pid <= 0) {
                state.SkipWithError("no server");
                return;
            }
            m = measure("http://127.0.0.1:" + std::to_string(server.port),
                        [what](ApiClient& c, bool& ok) { return ask(what, c, ok); });
        }
        state.counters["s"] = m.seconds;
        state.counters["peak_MiB"] = m.peak_growth_mib;
        // Body size in MiB: kJustUnderCap gives 63.0.
        state.counters["MiB"] = static_cast<double>(size) / (1 << 20);
        std::string label = m.text;
        // Long error texts are cut to 70 characters plus "..." for the label.
        if (label.size() > 70) label = label.substr(0, 70) + "...";
        state.SetLabel(label);
    }
}

// The body is built inside a lambda at run time, and each case runs once in milliseconds.
#define LARGE_ANSWER(name, what, body) \
    BENCHMARK_CAPTURE(large_answer, name, what, [] { return body; })->Iterations(1)->Unit(benchmark::kMillisecond)

LARGE_ANSWER(listing_2MB, Ask::List, listing(2'400'000));
LARGE_ANSWER(listing_20MB, Ask::List, listing(20'000'000));
LARGE_ANSWER(listing_63MiB, Ask::List, listing(kJustUnderCap));
LARGE_ANSWER(empty_objects_beside_calls, Ask::List, padded(R"({"calls":[],"x":[)", "{}", "]}"));
LARGE_ANSWER(empty_arrays, Ask::List, padded("[", "[]", "]"));
LARGE_ANSWER(result_answer_of_empty_objects, Ask::Result, padded(R"({"ok":true,"x":[)", "{}", "]}"));
// The object, the x array and 126 brackets give 128 levels of nesting.
LARGE_ANSWER(deepest_nesting, Ask::List,
             padded(R"({"calls":[],"x":[)", std::string(126, '[') + std::string(126, ']'), "]}"));
// The 17-byte prefix, the string and the 2-byte suffix total kJustUnderCap - 1 bytes.
LARGE_ANSWER(long_string, Ask::List, R"({"calls":[],"x":")" + std::string(kJustUnderCap - 20, 'a') + R"("})");
LARGE_ANSWER(many_numbers, Ask::List, padded(R"({"calls":[],"x":[)", "1", "]}"));
LARGE_ANSWER(small_calls, Ask::List, padded(R"({"calls":[)", R"(["",[0],"",0,"",""])", "]}"));
LARGE_ANSWER(call_arguments_of_empty_arrays, Ask::Fetch, padded(kCallHead + std::string("["), "[]", "]}"));
LARGE_ANSWER(call_arguments_of_numbers, Ask::Fetch, padded(kCallHead + std::string("["), "1", "]}"));
LARGE_ANSWER(call_arguments_of_small_objects, Ask::Fetch, padded(kCallHead + std::string("["), R"({"a":0})", "]}"));
LARGE_ANSWER(call_arguments_of_short_strings, Ask::Fetch, padded(kCallHead + std::string("["), R"("ab")", "]}"));
// The 300 bytes held back leave room for kCallHead, the quotes and the closing brace within
// kJustUnderCap.
LARGE_ANSWER(call_argument_long_string, Ask::Fetch,
             kCallHead + std::string("\"") + std::string(kJustUnderCap - 300, 'a') + "\"}");

}  // namespace
BENCHMARK_MAIN();
