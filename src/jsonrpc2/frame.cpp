#include "jsonrpc2/frame.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/log.h"
#include "core/memory.h"

namespace jprov::jsonrpc2 {

using core::Error;

namespace {

constexpr size_t kBufSize = 64 << 10;
// Room left in front of an encoded body for its header.
constexpr size_t kHeaderRoom = 48;

const Error& ErrLineTooLong() {
  static const Error kE =
      Error::New("header line longer than " + std::to_string(kMaxHeaderLine) + " bytes");
  return kE;
}

// A decimal integer that fits in 32 bits, with an optional sign.
bool ParseInt32(std::string_view v, int64_t* out) {
  std::string_view digits = v;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  if (neg ? mag > (uint64_t{1} << 31) : mag > (uint64_t{1} << 31) - 1) return false;
  *out = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  return true;
}

class HeaderReader final : public Reader {
 public:
  explicit HeaderReader(std::shared_ptr<Stream> in)
      : in_(std::move(in)), buf_(new char[kBufSize]) {}

  ReadResult Read(const core::Context& ctx) override {
    ReadResult res;
    if (ctx.Done()) {
      res.err = ctx.Err();
      return res;
    }
    bool first = true;
    int64_t length = 0;
    std::string line;
    for (;;) {
      Error err = ReadLine(line);
      res.n += static_cast<int64_t>(line.size());
      if (err) {
        if (err.Same(ErrEOF())) {
          if (first && line.empty()) {
            res.err = ErrEOF();
            return res;
          }
          err = ErrUnexpectedEOF();
        }
        res.err = Error::Wrap(err, "failed reading header line");
        return res;
      }
      first = false;
      std::string_view t = core::TrimSpace(line);
      if (t.empty()) break;
      size_t colon = t.find(':');
      if (colon == std::string_view::npos) {
        res.err = Error::New("invalid header line " + core::Quote(t));
        return res;
      }
      std::string_view name = t.substr(0, colon);
      std::string_view value = core::TrimSpace(t.substr(colon + 1));
      if (name == "Content-Length") {
        if (!ParseInt32(value, &length)) {
          res.err = Error::New("failed parsing Content-Length: " + std::string(value));
          return res;
        }
        if (length <= 0) {
          res.err = Error::New("invalid Content-Length: " + std::to_string(length));
          return res;
        }
      }
    }
    if (length == 0) {
      res.err = Error::New("missing Content-Length header");
      return res;
    }
    if (length > kMaxMessageSize) {
      res.err = Error::New("message too large: Content-Length " + std::to_string(length) +
                           " exceeds the limit of " + std::to_string(kMaxMessageSize) + " bytes");
      return res;
    }
    std::string body;
    size_t have = 0;
    Error err = ReadBody(static_cast<size_t>(length), body, &have);
    res.n += static_cast<int64_t>(have);
    if (err) {
      res.err = err;
      return res;
    }
    auto msg = DecodeMessage(std::move(body));
    if (!msg.Ok()) {
      res.err = msg.Error();
      return res;
    }
    res.msg = std::move(msg).Value();
    return res;
  }

 private:
  // One line up to and including '\n'; on error, line holds what was read of it.
  Error ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      if (r_ == w_) {
        IOResult got = in_->Read(buf_.get(), kBufSize);
        if (got.err) return got.err;
        r_ = 0;
        w_ = got.n;
      }
      const char* start = buf_.get() + r_;
      const void* nl = std::memchr(start, '\n', w_ - r_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : w_ - r_;
      if (line.size() + take > kMaxHeaderLine) return ErrLineTooLong();
      line.append(start, take);
      r_ += take;
      if (nl) return Error();
    }
  }

  // Exactly n bytes: first what is buffered, then from the stream through the read buffer.
  // The whole length is reserved at once, which takes address space only (pages are touched
  // as they are written), so a false length costs no memory up front and the body never
  // moves. Bytes are copied in from the small buffer while they are still in cache: reading
  // straight into a zero-filled body wrote each byte twice, and growing it by doubling copied
  // it again, most of the time spent reading a large answer.
  Error ReadBody(size_t n, std::string& body, size_t* have) {
    try {
      core::ReserveOnHugePages(body, n);
    } catch (const std::bad_alloc&) {
      // No room for it all (a limit on address space): the body grows as bytes arrive.
    }
    size_t take = std::min(n, w_ - r_);
    body.append(buf_.get() + r_, take);
    r_ += take;
    *have = take;
    while (*have < n) {
      IOResult got = in_->Read(buf_.get(), std::min(kBufSize, n - *have));
      body.append(buf_.get(), got.n);
      *have += got.n;
      if (got.err) {
        if (got.err.Same(ErrEOF()) && *have > 0) return ErrUnexpectedEOF();
        return got.err;
      }
    }
    return Error();
  }

  std::shared_ptr<Stream> in_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

class HeaderWriter final : public Writer {
 public:
  explicit HeaderWriter(std::shared_ptr<Stream> out) : out_(std::move(out)) {}

  WriteResult Write(const core::Context& ctx, const Message& msg) override {
    WriteResult res;
    if (ctx.Done()) {
      res.err = ctx.Err();
      return res;
    }
    std::string frame(kHeaderRoom, ' ');
    // A large result goes out from its own text, between the rest of the message, instead of
    // being copied into the frame.
    std::string_view result;
    size_t result_at = 0;
    if (auto e = AppendMessageAround(frame, msg, &result, &result_at)) {
      res.err = Error::New("marshaling message: " + e.Message());
      return res;
    }
    std::string header =
        "Content-Length: " + std::to_string(frame.size() - kHeaderRoom + result.size()) +
        "\r\n\r\n";
    size_t start = kHeaderRoom - header.size();
    std::memcpy(frame.data() + start, header.data(), header.size());
    const std::string_view all(frame);
    if (result.empty()) {
      IOResult put = out_->Write(all.substr(start));
      res.n = static_cast<int64_t>(put.n);
      res.err = put.err;
      return res;
    }
    for (std::string_view part :
         {all.substr(start, result_at - start), result, all.substr(result_at)}) {
      IOResult put = out_->Write(part);
      res.n += static_cast<int64_t>(put.n);
      if (put.err) {
        res.err = put.err;
        return res;
      }
    }
    return res;
  }

 private:
  std::shared_ptr<Stream> out_;
};

class HeaderFramerImpl final : public Framer {
 public:
  std::unique_ptr<Reader> NewReader(std::shared_ptr<Stream> in) override {
    return std::make_unique<HeaderReader>(std::move(in));
  }
  std::unique_ptr<Writer> NewWriter(std::shared_ptr<Stream> out) override {
    return std::make_unique<HeaderWriter>(std::move(out));
  }
};

}  // namespace

std::shared_ptr<Framer> HeaderFramer() {
  static const std::shared_ptr<Framer> kF = std::make_shared<HeaderFramerImpl>();
  return kF;
}

}  // namespace jprov::jsonrpc2
