// URLs in the common generic form (scheme://user:password@host:port/path?query#fragment),
// percent-encoding, and "file" URIs of local paths.
// Thread rules: plain values and pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace jprov::core {

struct URLUser {
  std::string username;  // decoded
  std::string password;  // decoded
  bool has_password = false;
};

struct URL {
  std::string scheme;           // lower case, without ":"
  std::string opaque;           // the rest of "mailto:x@y" (no "//" after the scheme)
  std::optional<URLUser> user;  // present when the authority had a "@"
  std::string host;             // "host", "host:port" or "[::1]:port", decoded
  std::string path;             // decoded
  std::string raw_path;          // the written path when it differs from path's default encoding
  bool omit_host = false;        // "scheme:/path" (no "//")
  bool force_query = false;      // a "?" with nothing after it
  std::string raw_query;         // without "?", still encoded
  std::string fragment;         // decoded, without "#"
  std::string raw_fragment;      // the written fragment when it differs from the default

  std::string Hostname() const;  // host without port and without IPv6 brackets
  std::string Port() const;      // digits after the host's last ":", or ""
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The standard written form.
  std::string String() const;
  // The query decoded; malformed pairs are left out.
  std::map<std::string, std::vector<std::string>> Query() const;
  // The first value of key in the query, "" when absent.
  std::string QueryValue(std::string_view key) const;
};

// Parses an absolute or relative URL with an optional "#fragment". Errors read
// `parse "<text>": <reason>`, reasons such as "missing protocol scheme",
// `invalid URL escape "%zz"`, "net/url: invalid userinfo", `invalid port ":x" after host`,
// "net/url: invalid control character in URL".
Result<URL> ParseURL(std::string_view raw);
// Parses a URL as sent in a request line: absolute URL or absolute path, no fragment ("#" is
// part of the path).
Result<URL> ParseRequestURI(std::string_view raw);

// Percent-encoding of a path segment ("a b/c" → "a%20b%2Fc") and of a query component
// ("a b&c" → "a+b%26c"), and their inverses. Unescape errors: `invalid URL escape "%zz"`.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// The query string as pairs; the first malformed pair's error is reported in *firstErr.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw,
                                                           Error* first_err = nullptr);

// "file:///abs/path" for a path (made absolute against the current directory and cleaned),
// escaping what a URL path must ("/a b#c" → "file:///a%20b%23c"; non-ASCII bytes escaped).
std::string FileURI(std::string_view path);
// The local path of a "file" URI, escapes decoded. Errors: "failed to parse request URI: ...",
// "only file URIs are supported, got <scheme>", and for a host other than "" or "localhost"
// "file URI names a remote host: <host>".
Result<std::string> PathFromFileURI(std::string_view uri);

}  // namespace jprov::core
