/*
 * Tests the framing that carries JSON-RPC messages over a byte stream behind a Content-Length
 * header. Each test puts a writer or reader from HeaderFramer() on an in-memory stream, then
 * compares the bytes, the error text or the byte count n that come back. Writer tests look at what
 * the stream collected; reader tests vary how the input is cut up and where it ends. The stream's
 * own counters show how much the reader asked for, which is how the memory bounds are checked. One
 * test forks, so that its address-space limit ends with the child.
 */
#include "jsonrpc2/frame.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "jsonrpc2/errors.h"
#include "jsonrpc2/messages.h"

namespace jprov::jsonrpc2 {
namespace {

using core::Context;
using core::Error;

// An in-memory stream: reads come from a fixed text in pieces of at most `chunk` bytes, writes
// are collected. It notes the largest read it was asked for.
class MemStream : public Stream {
 public:
  explicit MemStream(std::string in, size_t chunk = 1 << 30) : in_(std::move(in)), chunk_(chunk) {}
  IOResult Read(char* buf, size_t size) override {
    // Noted before the size is trimmed to the text at hand, so a reader that asks for a huge piece
    // is caught even when few bytes are left.
    max_asked = std::max(max_asked, size);
    ++reads;
    IOResult r;
    if (pos_ >= in_.size()) {
      // A set read_err shows up once the text has run out, in place of the end of stream; the text
      // before it is still delivered.
      r.err = read_err.Ok() ? ErrEOF() : read_err;
      return r;
    }
    // The smallest of the three bounds wins: with chunk 7, a 4096-byte request and 3 bytes left,
    // the read returns 3.
    r.n = std::min({size, chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, r.n, buf);
    pos_ += r.n;
    return r;
  }
  IOResult Write(std::string_view data) override {
    // The writes counter moves only while a limit is set, because the first test short-circuits.
    // With a limit of 1, the first write sees 0 >= 1 and passes, the second sees 1 >= 1 and fails
    // with nothing appended.
    if (write_err_after >= 0 && writes++ >= write_err_after)
      return IOResult{0, Error::New("write: broken pipe")};
    out.append(data);
    return IOResult{data.size(), Error()};
  }
  Error Close() override { return Error(); }

  std::string out;
  int write_err_after = -1;  // writes that succeed before every later one fails; -1: never
  int writes = 0;
  size_t max_asked = 0;
  int reads = 0;
  Error read_err;

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
};

// The length counts bytes of the body alone: Frame("{}") is "Content-Length: 2", two line ends,
// then "{}".
std::string Frame(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(HeaderWriter, WritesExactlyOneContentLengthHeaderThenTheBody) {
  auto s = std::make_shared<MemStream>("");
  auto w = HeaderFramer()->NewWriter(s);
  // An empty ID makes this a notification, so no id member is written and the body comes to 52
  // bytes.
  auto r = w->Write(Context::Background(), Request{ID(), "initialized", RawJSON("{}")});
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  const std::string want =
      "Content-Length: 52\r\n\r\n{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}";
  EXPECT_EQ(s->out, want);
  // The count covers the header as well as the body.
  EXPECT_EQ(r.n, static_cast<int64_t>(want.size()));
}

TEST(HeaderWriter, CancelledContextWritesNothingAndBadMessageIsReported) {
  auto s = std::make_shared<MemStream>("");
  auto w = HeaderFramer()->NewWriter(s);
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  // The context is cancelled before the call, so this pins that the writer looks at it before it
  // touches the stream.
  auto r = w->Write(ctx, Request{ID(), "exit", RawJSON()});
  EXPECT_TRUE(core::Is(r.err, core::Canceled()));
  EXPECT_EQ(s->out, "");

  // The lone brace is cut-off JSON. Encoding must finish before the header goes out, or the peer
  // would wait for a body that never comes.
  r = w->Write(Context::Background(), Request{ID(), "m", RawJSON("{")});
  EXPECT_EQ(r.err.Message(),
            "marshaling message: marshaling jsonrpc message: unexpected end of JSON input");
  EXPECT_EQ(s->out, "");
}

// A large result goes out from its own text; the bytes are those of the whole message
// compacted and framed, whatever the result's shape, and a result that is not JSON is refused
// before anything is written. The stream may also fail between the parts.
TEST(HeaderWriter, LargeResultsAreWrittenAsTheWholeMessageWouldBe) {
  // With its two quotes the string is two bytes over kSeparateResultBytes, so every case built
  // from it is past the threshold.
  const std::string big_string = "\"" + std::string(kSeparateResultBytes, 'x') + "\"";
  struct Case {
    const char* what;
    std::string result;
    std::string want_result;  // empty: an error
    core::Error error;        // the response's error, beside the result
  };
  // The last row is a run of the digit 1, a valid JSON number that stays three bytes under the
  // threshold, so results on both sides of it are compared with the same expectation.
  const std::vector<Case> cases = {
      {"compact", "[" + big_string + ",1]", "[" + big_string + ",1]", Error()},
      {"blanks between values", "[ " + big_string + " ,\n1 ]", "[" + big_string + ",1]", Error()},
      {"an error beside it", big_string, big_string, Error::New("boom")},
      {"not JSON", "[" + big_string, "", Error()},
      {"just below the size", std::string(kSeparateResultBytes - 3, '1'),
       std::string(kSeparateResultBytes - 3, '1'), Error()},
  };
  for (const auto& c : cases) {
    Response resp{ID::Int64(7), RawJSON(c.result), c.error};
    auto s = std::make_shared<MemStream>("");
    auto r = HeaderFramer()->NewWriter(s)->Write(Context::Background(), resp);
    if (c.want_result.empty()) {
      // rfind with position 0 can match at the start only, so a result of 0 means the text begins
      // with this prefix; the parser's own words after it are left open.
      EXPECT_EQ(r.err.Message().rfind("marshaling message: marshaling jsonrpc message: ", 0), 0u)
          << c.what << ": " << r.err.Message();
      EXPECT_EQ(s->out, "") << c.what;
      continue;
    }
    ASSERT_TRUE(r.err.Ok()) << c.what << ": " << r.err.Message();
    // The expected text is encoded in one go from the already compacted result, which ties the
    // output for large results to EncodeMessage byte for byte.
    auto whole = EncodeMessage(Response{ID::Int64(7), RawJSON(c.want_result), c.error});
    ASSERT_TRUE(whole.Ok());
    const std::string want =
        "Content-Length: " + std::to_string(whole->size()) + "\r\n\r\n" + *whole;
    // EXPECT_TRUE with the two sizes keeps a mismatch from printing both large strings into the
    // log.
    EXPECT_TRUE(s->out == want) << c.what << ": " << s->out.size() << " bytes, want "
                                << want.size();
    EXPECT_EQ(r.n, static_cast<int64_t>(want.size())) << c.what;
  }

  // A stream that fails after the first part: the error, and what was written counted.
  auto s = std::make_shared<MemStream>("");
  // One write succeeds and the next fails. The error below can therefore appear only if the
  // message goes out in at least two writes, and n must equal the bytes of the first.
  s->write_err_after = 1;
  auto r = HeaderFramer()->NewWriter(s)->Write(
      Context::Background(), Response{ID::Int64(7), RawJSON(big_string), Error()});
  EXPECT_EQ(r.err.Message(), "write: broken pipe");
  EXPECT_EQ(r.n, static_cast<int64_t>(s->out.size()));
}

struct ReadCase {
  const char* name;
  std::string input;
  std::string want_err;  // empty: a message is expected
};

// Each row becomes a test of its own, so one failing input does not hide the others.
class HeaderReaderCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HeaderReaderCases, Reads) {
  const auto& c = GetParam();
  // Small pieces split the header name, the line ends and the body across reads, and the outcome
  // must not depend on where the cuts fall.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 30}) {  // byte-wise too
    auto s = std::make_shared<MemStream>(c.input, chunk);
    auto r = HeaderFramer()->NewReader(s)->Read(Context::Background());
    if (c.want_err.empty()) {
      EXPECT_TRUE(r.err.Ok()) << r.err.Message();
      // A good read accounts for the whole input, header lines and blank line included.
      EXPECT_EQ(r.n, static_cast<int64_t>(c.input.size()));
    } else {
      EXPECT_EQ(r.err.Message(), c.want_err) << "chunk " << chunk;
    }
  }
}

// Where the input ends decides the error: before any byte it is plain EOF, inside the header a
// wrapped unexpected EOF, right after the header EOF again, and part way through the body
// unexpected EOF. Lengths fail in two stages: 4294967296 is 2^32 and does not parse, while
// 2147483647 parses and is then refused by the cap of 536870912, which is 512 MiB. Header names
// match exactly, in case and without a blank before the colon, and a repeated length replaces the
// earlier one.
INSTANTIATE_TEST_SUITE_P(
    Framing, HeaderReaderCases,
    ::testing::Values(
        ReadCase{"empty object", Frame("{}"), "invalid message version tag  expected 2.0"},
        ReadCase{"a request", Frame(R"({"jsonrpc":"2.0","id":3.7,"method":"m"})"), ""},
        ReadCase{"bare line feeds and other headers",
                 "Content-Type: application/vscode-jsonrpc; charset=utf-8\n"
                 "Content-Length: 30\n\n{\"jsonrpc\":\"2.0\",\"method\":\"m\"}",
                 ""},
        ReadCase{"id true", Frame(R"({"jsonrpc":"2.0","id":true,"method":"m"})"),
                 "invalid message id type <bool>true"},
        ReadCase{"neither method nor id", Frame(R"({"jsonrpc":"2.0"})"),
                 "JSON RPC invalid request"},
        ReadCase{"only Content-Type", "Content-Type: x\r\n\r\n", "missing Content-Length header"},
        ReadCase{"lower-case length header", "content-length: 2\r\n\r\n{}",
                 "missing Content-Length header"},
        ReadCase{"blank before the colon", "Content-Length : 2\r\n\r\n{}",
                 "missing Content-Length header"},
        ReadCase{"negative length", "Content-Length: -1\r\n\r\n", "invalid Content-Length: -1"},
        ReadCase{"zero length", "Content-Length: 0\r\n\r\n", "invalid Content-Length: 0"},
        ReadCase{"length beyond 32 bits", "Content-Length: 4294967296\r\n\r\n",
                 "failed parsing Content-Length: 4294967296"},
        ReadCase{"length not a number", "Content-Length: 12abc\r\n\r\n",
                 "failed parsing Content-Length: 12abc"},
        ReadCase{"huge length", "Content-Length: 9999999999999999\r\n\r\n",
                 "failed parsing Content-Length: 9999999999999999"},
        ReadCase{"length over the cap", "Content-Length: 2147483647\r\n\r\n",
                 "message too large: Content-Length 2147483647 exceeds the limit of 536870912 "
                 "bytes"},
        ReadCase{"later length wins",
                 "Content-Length: 99\r\nContent-Length: 30\r\n\r\n"
                 "{\"jsonrpc\":\"2.0\",\"method\":\"m\"}",
                 ""},
        ReadCase{"no colon", "garbage\r\n\r\n", "invalid header line \"garbage\""},
        ReadCase{"clean end", "", "EOF"},
        ReadCase{"end inside a header line", "Content-Len",
                 "failed reading header line: unexpected EOF"},
        ReadCase{"end after a header line", "Content-Length: 5\r\n",
                 "failed reading header line: unexpected EOF"},
        ReadCase{"end before the body", "Content-Length: 10\r\n\r\n", "EOF"},
        ReadCase{"end inside the body", "Content-Length: 10\r\n\r\n{}", "unexpected EOF"},
        ReadCase{"body not JSON", Frame("hello"),
                 "unmarshaling jsonrpc message: invalid character 'h' looking for beginning of "
                 "value"},
        ReadCase{"endless header line", std::string(100000, 'x'),
                 "failed reading header line: header line longer than 65536 bytes"}));

TEST(HeaderReader, ReadsMessagesBackToBackAndCountsBytes) {
  std::string a = Frame(R"({"jsonrpc":"2.0","id":1,"result":[1,2]})");
  std::string b = "X-Other: 1\r\n" + Frame(R"({"jsonrpc":"2.0","method":"n"})");
  auto s = std::make_shared<MemStream>(a + b);
  // The same reader serves all three calls: one stream read may bring in bytes of the second
  // message, and those live in the reader's buffer.
  auto r = HeaderFramer()->NewReader(s);
  auto m1 = r->Read(Context::Background());
  ASSERT_TRUE(m1.err.Ok());
  EXPECT_EQ(m1.n, static_cast<int64_t>(a.size()));
  EXPECT_EQ(std::get<Response>(m1.msg).result.View(), "[1,2]");
  auto m2 = r->Read(Context::Background());
  ASSERT_TRUE(m2.err.Ok());
  // Bytes buffered early are counted for the message they belong to, so the second count is the
  // size of b, with its extra header.
  EXPECT_EQ(m2.n, static_cast<int64_t>(b.size()));
  EXPECT_EQ(std::get<Request>(m2.msg).method, "n");
  // Same compares with the end-of-stream value itself, so a wrapped error would not pass. Callers
  // can tell a clean end this way.
  EXPECT_TRUE(r->Read(Context::Background()).err.Same(ErrEOF()));
}

TEST(HeaderReader, AFalseLengthDoesNotReserveMemoryBeforeBytesArrive) {
  // 400 MB announced, a few bytes sent: the reader must ask for small pieces only.
  auto s = std::make_shared<MemStream>("Content-Length: 400000000\r\n\r\n{\"jsonrpc\"");
  auto r = HeaderFramer()->NewReader(s)->Read(Context::Background());
  EXPECT_EQ(r.err.Message(), "unexpected EOF");
  // No single read may ask for more than 1 MiB, although 400 MB were announced.
  EXPECT_LE(s->max_asked, size_t{1} << 20);
}

TEST(HeaderReader, LargeBodyArrivesInLargePieces) {
  std::string big = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(8 << 20, 'a') + "\"}";
  auto s = std::make_shared<MemStream>(Frame(big));
  auto r = HeaderFramer()->NewReader(s)->Read(Context::Background());
  ASSERT_TRUE(r.err.Ok()) << r.err.Message();
  // The view holds the raw JSON text, so the two quotes count beside the 8 MiB of letters.
  EXPECT_EQ(std::get<Response>(r.msg).result.View().size(), (8u << 20) + 2);
  // Pieces of the reader's 64 KiB buffer, not byte by byte.
  EXPECT_LE(s->reads, (8 << 20) / (64 << 10) + 3);
}

// Where the announced length cannot be reserved (a limit on address space), the body grows
// as bytes arrive: a true length is still read whole, a false one still fails by itself.
TEST(HeaderReader, ReadsWhereTheLengthCannotBeReserved) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#else
  std::string big = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(4 << 20, 'a') + "\"}";
  const std::string framed = Frame(big);
  // The limit is set in a child because it covers the whole process, and a lowered hard limit
  // cannot be raised again without privilege.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child only exits, with what it found: nothing may return into the test runner.
    auto run = [&]() -> int {
      // Room for what the reader needs, not for the 400 MB a false header announces.
      rlimit lim{};
      // The first number in statm is the total size of the address space in pages.
      std::ifstream statm("/proc/self/statm");
      size_t pages = 0;
      statm >> pages;
      // The limit is the present size plus 64 MiB: enough to handle a message of about 4 MiB, far
      // too little for 400 MB.
      lim.rlim_cur = lim.rlim_max =
          pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + (64 << 20);
      if (::setrlimit(RLIMIT_AS, &lim) != 0) return 2;
      try {
        std::string probe;
        // Proves the limit works before anything relies on it: this reservation has to throw,
        // otherwise the child reports 3.
        probe.reserve(400000000);
        return 3;  // the limit did not take: nothing here would be tested
      } catch (const std::bad_alloc&) {
      }
      auto lying = std::make_shared<MemStream>("Content-Length: 400000000\r\n\r\n{\"jsonrpc\"");
      auto r = HeaderFramer()->NewReader(lying)->Read(Context::Background());
      if (r.err.Message() != "unexpected EOF") return 4;
      // At most 1000 bytes per read, so the body of just over 4 MiB takes more than 4000 reads to
      // arrive.
      auto s = std::make_shared<MemStream>(framed, 1000);
      r = HeaderFramer()->NewReader(s)->Read(Context::Background());
      if (!r.err.Ok() || std::get<Response>(r.msg).result.View().size() != (4u << 20) + 2) return 5;
      return 0;
    };
    // Stays 6 when run() throws, since the assignment never happens. The child then leaves through
    // _exit, which skips the exit handlers and buffered output inherited from the parent.
    int code = 6;
    try {
      code = run();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no limit, 3: the limit did not take, 4: false "
                                       "length, 5: true length, 6: an exception";
#endif
}

TEST(HeaderReader, OtherReadErrorsAreWrappedAndCancelledContextReadsNothing) {
  auto s = std::make_shared<MemStream>("Content-");
  // Eight bytes of a header line arrive first, then the stream fails with this error instead of
  // ending.
  s->read_err = Error::New("read |0: file already closed");
  auto r = HeaderFramer()->NewReader(s)->Read(Context::Background());
  EXPECT_EQ(r.err.Message(), "failed reading header line: read |0: file already closed");

  auto s2 = std::make_shared<MemStream>("");
  // Here the failure comes before any byte. It is still wrapped, unlike a clean end at the same
  // place, which stays a bare EOF.
  s2->read_err = Error::New("read |0: connection reset by peer");
  r = HeaderFramer()->NewReader(s2)->Read(Context::Background());
  EXPECT_EQ(r.err.Message(), "failed reading header line: read |0: connection reset by peer");

  auto s3 = std::make_shared<MemStream>(Frame("{}"));
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  r = HeaderFramer()->NewReader(s3)->Read(ctx);
  EXPECT_TRUE(core::Is(r.err, core::Canceled()));
  // The reader checks the context before its first read, so a whole message waiting in the stream
  // is left untouched.
  EXPECT_EQ(s3->reads, 0);
}

}  // namespace
}  // namespace jprov::jsonrpc2
