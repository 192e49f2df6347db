#include "core/uri.h"

#include <unistd.h>

#include "core/fs.h"
#include "core/log.h"

namespace jprov::core {

namespace {

enum class Enc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool shouldEscape(unsigned char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Enc::Host || mode == Enc::Zone) {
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
        case Enc::Path:
          return c == '?';
        case Enc::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent:
          return true;
        case Enc::Fragment:
          return false;
        default:
          break;
      }
  }
  if (mode == Enc::Fragment) {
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

Error escapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }

Result<std::string> unescape(std::string_view s, Enc mode) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      if (mode == Enc::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return escapeError(s.substr(i, 3));
      if (mode == Enc::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Enc::Host))
          return escapeError(s.substr(i, 3));
      }
      i += 3;
    } else if (c == '+') {
      hasPlus = mode == Enc::QueryComponent;
      ++i;
    } else {
      if ((mode == Enc::Host || mode == Enc::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode))
        return Error::New("invalid character " + Quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  if (n == 0 && !hasPlus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Enc::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escape(std::string_view s, Enc mode) {
  static const char* upper = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Enc::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(upper[c >> 4]);
      out.push_back(upper[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool validEncoded(std::string_view s, Enc mode) {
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
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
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
Error getScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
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

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort))
      return Error::New("invalid port " + Quote(colonPort) + " after host");
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Enc::Host);
      if (!h1.ok()) return h1.error();
      auto h2 = unescape(host.substr(zone, i - zone), Enc::Zone);
      if (!h2.ok()) return h2.error();
      auto h3 = unescape(host.substr(i), Enc::Host);
      if (!h3.ok()) return h3.error();
      return h1.value() + h2.value() + h3.value();
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort))
      return Error::New("invalid port " + Quote(colonPort) + " after host");
  }
  return unescape(host, Enc::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  u.host = host.value();
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  URLUser user;
  auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Enc::UserPassword);
  if (!name.ok()) return name.error();
  user.username = name.value();
  if (colon != std::string_view::npos) {
    auto pw = unescape(userinfo.substr(colon + 1), Enc::UserPassword);
    if (!pw.ok()) return pw.error();
    user.password = pw.value();
    user.hasPassword = true;
  }
  u.user = std::move(user);
  return Error();
}

Error setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Enc::Path);
  if (!path.ok()) return path.error();
  u.path = path.value();
  u.rawPath = escape(u.path, Enc::Path) == p ? "" : std::string(p);
  return Error();
}

Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Enc::Fragment);
  if (!frag.ok()) return frag.error();
  u.fragment = frag.value();
  u.rawFragment = escape(u.fragment, Enc::Fragment) == f ? "" : std::string(f);
  return Error();
}

Result<URL> parse(std::string_view raw, bool viaRequest) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  if (raw.empty() && viaRequest) return Error::New("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (auto err = getScheme(raw, u.scheme, rest)) return err;
  for (auto& c : u.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);  // a rootless path
      return u;
    }
    if (viaRequest) return Error::New("invalid URI for request");
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
  }
  bool slashSlash = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  bool tripleSlash = slashSlash && rest.size() >= 3 && rest[2] == '/';
  if ((!u.scheme.empty() || (!viaRequest && !tripleSlash)) && slashSlash) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto err = parseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  if (auto err = setPath(u, rest)) return err;
  return u;
}

Error urlError(std::string_view raw, const Error& err) {
  return Error::WithText("parse " + Quote(raw) + ": " + err.message(), err);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = parse(u, false);
  if (!parsed.ok()) return urlError(u, parsed.error());
  if (hash == std::string_view::npos) return parsed;
  URL url = std::move(parsed).value();
  if (auto err = setFragment(url, raw.substr(hash + 1))) return urlError(raw, err);
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  auto parsed = parse(raw, true);
  if (!parsed.ok()) return urlError(raw, parsed.error());
  return parsed;
}

namespace {
void splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
}
}  // namespace

std::string URL::hostname() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h, p;
  splitHostPort(host, h, p);
  return std::string(p);
}

std::string URL::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Enc::Path)) {
    auto p = unescape(rawPath, Enc::Path);
    if (p.ok() && p.value() == path) return rawPath;
  }
  if (path == "*") return "*";
  return escape(path, Enc::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Enc::Fragment)) {
    auto f = unescape(rawFragment, Enc::Fragment);
    if (f.ok() && f.value() == fragment) return rawFragment;
  }
  return escape(fragment, Enc::Fragment);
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
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += escape(user->username, Enc::UserPassword);
          if (user->hasPassword) buf += ":" + escape(user->password, Enc::UserPassword);
          buf += '@';
        }
        if (!host.empty()) buf += escape(host, Enc::Host);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme.
      std::string_view seg = std::string_view(p).substr(0, p.find('/'));
      if (seg.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    buf += '?';
    buf += rawQuery;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += escapedFragment();
  }
  return buf;
}

std::map<std::string, std::vector<std::string>> URL::query() const { return ParseQuery(rawQuery); }

std::string URL::queryValue(std::string_view key) const {
  auto q = query();
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

std::string PathEscape(std::string_view s) { return escape(s, Enc::PathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Enc::QueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Enc::PathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Enc::QueryComponent); }

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw, Error* firstErr) {
  std::map<std::string, std::vector<std::string>> out;
  auto note = [&](Error e) {
    if (firstErr && firstErr->ok()) *firstErr = std::move(e);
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
    if (!key.ok()) {
      note(key.error());
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) {
      note(value.error());
      continue;
    }
    out[key.value()].push_back(value.value());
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
  if (!u.ok()) return Error::Wrap(u.error(), "failed to parse request URI");
  if (u->scheme != "file") return Error::New("only file URIs are supported, got " + u->scheme);
  if (!u->host.empty() && u->host != "localhost")
    return Error::New("file URI names a remote host: " + u->host);
  if (!u->opaque.empty() || u->path.empty())
    return Error::New("file URI without an absolute path: " + std::string(uri));
  return u->path;
}

}  // namespace jprov::core
