#include "core/uri.h"

#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"

namespace jprov::core {

namespace {

enum class Enc { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool ShouldEscape(unsigned char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Enc::kHost || mode == Enc::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Enc::kPath:
          return c == '?';
        case Enc::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::kQueryComponent:
          return true;
        case Enc::kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Enc::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

Result<std::string> Unescape(std::string_view s, Enc mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      if (mode == Enc::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return EscapeError(s.substr(i, 3));
      if (mode == Enc::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Enc::kHost))
          return EscapeError(s.substr(i, 3));
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Enc::kQueryComponent;
      ++i;
    } else {
      if ((mode == Enc::kHost || mode == Enc::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(c), mode))
        return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Enc::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, Enc mode) {
  static const char* upper = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Enc::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(upper[c >> 4]);
      out.push_back(upper[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Enc mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits off the scheme; error for a text starting with ":".
Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return Error();
    }
    break;  // not a scheme character: there is no scheme
  }
  scheme.clear();
  rest = raw;
  return Error();
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port))
      return Error::New("invalid port " + Quote(colon_port) + " after host");
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Enc::kHost);
      if (!h1.Ok()) return h1.Error();
      auto h2 = Unescape(host.substr(zone, i - zone), Enc::kZone);
      if (!h2.Ok()) return h2.Error();
      auto h3 = Unescape(host.substr(i), Enc::kHost);
      if (!h3.Ok()) return h3.Error();
      return h1.Value() + h2.Value() + h3.Value();
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port))
      return Error::New("invalid port " + Quote(colon_port) + " after host");
  }
  return Unescape(host, Enc::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.Ok()) return host.Error();
  u.host = host.Value();
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  URLUser user;
  auto colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Enc::kUserPassword);
  if (!name.Ok()) return name.Error();
  user.username = name.Value();
  if (colon != std::string_view::npos) {
    auto pw = Unescape(userinfo.substr(colon + 1), Enc::kUserPassword);
    if (!pw.Ok()) return pw.Error();
    user.password = pw.Value();
    user.has_password = true;
  }
  u.user = std::move(user);
  return Error();
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Enc::kPath);
  if (!path.Ok()) return path.Error();
  u.path = path.Value();
  u.raw_path = Escape(u.path, Enc::kPath) == p ? "" : std::string(p);
  return Error();
}

Error SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Enc::kFragment);
  if (!frag.Ok()) return frag.Error();
  u.fragment = frag.Value();
  u.raw_fragment = Escape(u.fragment, Enc::kFragment) == f ? "" : std::string(f);
  return Error();
}

Result<URL> parse(std::string_view raw, bool via_request) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  if (raw.empty() && via_request) return Error::New("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (auto err = GetScheme(raw, u.scheme, rest)) return err;
  for (auto& c : u.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);  // a rootless path
      return u;
    }
    if (via_request) return Error::New("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
  }
  bool slash_slash = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  bool triple_slash = slash_slash && rest.size() >= 3 && rest[2] == '/';
  if ((!u.scheme.empty() || (!via_request && !triple_slash)) && slash_slash) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto err = ParseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  if (auto err = SetPath(u, rest)) return err;
  return u;
}

Error UrlError(std::string_view raw, const Error& err) {
  return Error::WithText("parse " + Quote(raw) + ": " + err.Message(), err);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = parse(u, false);
  if (!parsed.Ok()) return UrlError(u, parsed.Error());
  if (hash == std::string_view::npos) return parsed;
  URL url = std::move(parsed).Value();
  if (auto err = SetFragment(url, raw.substr(hash + 1))) return UrlError(raw, err);
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  auto parsed = parse(raw, true);
  if (!parsed.Ok()) return UrlError(raw, parsed.Error());
  return parsed;
}

namespace {
void SplitHostPort(std::string_view host_port, std::string_view& host, std::string_view& port) {
  host = host_port;
  port = {};
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
}
}  // namespace

std::string URL::Hostname() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h, p;
  SplitHostPort(host, h, p);
  return std::string(p);
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Enc::kPath)) {
    auto p = Unescape(raw_path, Enc::kPath);
    if (p.Ok() && p.Value() == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Enc::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Enc::kFragment)) {
    auto f = Unescape(raw_fragment, Enc::kFragment);
    if (f.Ok() && f.Value() == fragment) return raw_fragment;
  }
  return Escape(fragment, Enc::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += Escape(user->username, Enc::kUserPassword);
          if (user->has_password) buf += ":" + Escape(user->password, Enc::kUserPassword);
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Enc::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme.
      std::string_view seg = std::string_view(p).substr(0, p.find('/'));
      if (seg.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::map<std::string, std::vector<std::string>> URL::Query() const { return ParseQuery(raw_query); }

std::string URL::QueryValue(std::string_view key) const {
  auto q = Query();
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

std::string PathEscape(std::string_view s) { return Escape(s, Enc::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Enc::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Enc::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Enc::kQueryComponent); }

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw, Error* first_err) {
  std::map<std::string, std::vector<std::string>> out;
  auto note = [&](Error e) {
    if (first_err && first_err->Ok()) *first_err = std::move(e);
  };
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(Error::New("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.Ok()) {
      note(key.Error());
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.Ok()) {
      note(value.Error());
      continue;
    }
    out[key.Value()].push_back(value.Value());
  }
  return out;
}

std::string FileURI(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) p = std::string(buf) + "/" + p;
  }
  URL u;
  u.scheme = "file";
  u.path = CleanPath(p);
  return u.String();
}

Result<std::string> PathFromFileURI(std::string_view uri) {
  auto u = ParseRequestURI(uri);
  if (!u.Ok()) return Error::Wrap(u.Error(), "failed to parse request URI");
  if (u->scheme != "file") return Error::New("only file URIs are supported, got " + u->scheme);
  if (!u->host.empty() && u->host != "localhost")
    return Error::New("file URI names a remote host: " + u->host);
  if (!u->opaque.empty() || u->path.empty())
    return Error::New("file URI without an absolute path: " + std::string(uri));
  return u->path;
}

}  // namespace jprov::core
