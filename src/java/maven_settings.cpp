/*
 * Reads, changes and writes back the Maven settings file that holds the local repository path and
 * the proxies. BuildSettingsFile drives the work: it parses the present file into a MavenSettings
 * record, replaces the parts its caller gave, turns the record back into text and writes that in
 * one step. Elements the record does not model travel as raw inner XML from the parser to the
 * writer, while the modelled values are decoded on reading and escaped again on writing.
 * RedactProxyUrl stands apart and makes a proxy URL fit for log lines.
 */
#include "java/maven_settings.h"

#include <pugixml.hpp>
#include <sstream>

#include "core/env.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/uri.h"

namespace jprov::java {
namespace {

// Length of the valid UTF-8 sequence at s[i] that is a legal XML character, 0 when there is
// none.
size_t XmlCharLen(std::string_view s, size_t i) {
  // Bytes are compared as unsigned values; where char is signed, 0xE2 would be negative and fail
  // each range test below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  // Continuation bytes (0x80 to 0xBF) and the lead bytes 0xC0 and 0xC1, which could only start
  // overlong forms, get length 0. The size check on the next line must come before the loop, which
  // reads up to s[i + n - 1].
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: five for n = 2, four for n = 3, three for n = 4. The
  // bytes E2 82 AC give 0x2, then 0x82, then 0x20AC.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms such as E0 80 80, and values above the Unicode range. Two-byte forms
  // need no test here, as a lead byte of at least 0xC2 already means 0x80 or more.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

// Text or attribute value escaped for XML; bytes that are no XML character become U+FFFD.
void EscapeInto(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&#34;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      // Tab, line feed and carriage return go out as character references, because an XML parser
      // turns them into blanks in attribute values and rewrites raw carriage returns in text.
      case '\t':
        out += "&#x9;";
        ++i;
        continue;
      case '\n':
        out += "&#xA;";
        ++i;
        continue;
      case '\r':
        out += "&#xD;";
        ++i;
        continue;
      default:
        break;
    }
    size_t n = XmlCharLen(s, i);
    if (n == 0) {
      // Only one byte is skipped, so a valid character right after a bad byte is still found. A
      // string that ends in the cut sequence E2 82 yields two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// The character data directly inside an element.
std::string TextOf(pugi::xml_node node) {
  // Joins the pieces, since a comment or CDATA section splits text into several nodes: "a", a
  // comment and "b" give "ab". Text inside nested elements is left out, and surrounding whitespace
  // is not trimmed.
  std::string out;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Raw format adds no indentation or line breaks, so an element's content does not gain whitespace
// each time the file is read and written again.
std::string InnerXmlOf(pugi::xml_node node) {
  std::ostringstream out;
  for (pugi::xml_node c : node.children()) c.print(out, "", pugi::format_raw);
  return out.str();
}

// Only the text is escaped; the name is written as it is, so callers must pass a valid element
// name. Empty text writes nothing at all, which is how unset fields stay out of the file.
void Element(std::string& out, int depth, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += '<';
  out += name;
  out += '>';
  EscapeInto(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

}  // namespace

core::Result<std::string> UserHomeDir() {
  std::string home = core::Getenv("HOME");
  if (home.empty()) return core::Error::New("$HOME is not defined");
  return home;
}

core::Result<MavenSettings> ParseMavenSettings(std::string_view data) {
  pugi::xml_document doc;
  // Whitespace, comments and processing instructions are kept in the tree so that InnerXmlOf can
  // give them back. The price is that the loops below meet nodes that are not elements and have to
  // skip them.
  auto parsed = doc.load_buffer(
      data.data(), data.size(),
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi);
  if (!parsed) {
    return core::Error::New("XML syntax error at offset " + std::to_string(parsed.offset) + ": " +
                            parsed.description());
  }
  pugi::xml_node root = doc.document_element();
  if (core::XmlLocalName(root.name()) != "settings") {
    return core::Error::New("expected element type <settings> but have <" +
                            std::string(root.name()) + ">");
  }
  MavenSettings s;
  // A missing attribute reads as an empty string, which MarshalMavenSettings takes as unset.
  s.xmlns = root.attribute("xmlns").value();
  s.xmlns_xsi = root.attribute("xmlns:xsi").value();
  s.xsi_schema_location = root.attribute("xsi:schemaLocation").value();
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = core::XmlLocalName(child.name());
    if (name == "localRepository") {
      s.local_repository = TextOf(child);
    } else if (name == "proxies") {
      // The list exists from here on even if no proxy follows, which keeps an empty "proxies"
      // element distinct from an absent one. A second "proxies" element adds to the same list.
      if (!s.proxies) s.proxies.emplace();
      for (pugi::xml_node p : child.children()) {
        if (p.type() != pugi::node_element || core::XmlLocalName(p.name()) != "proxy") continue;
        MavenProxyEntry e;
        for (pugi::xml_node f : p.children()) {
          if (f.type() != pugi::node_element) continue;
          std::string_view field = core::XmlLocalName(f.name());
          std::string text = TextOf(f);
          if (field == "id")
            e.id = text;
          else if (field == "active")
            e.active = text;
          else if (field == "protocol")
            e.protocol = text;
          else if (field == "host")
            e.host = text;
          else if (field == "port")
            e.port = text;
          else if (field == "username")
            e.username = text;
          else if (field == "password")
            e.password = text;
          else if (field == "nonProxyHosts")
            e.non_proxy_hosts = text;
        }
        s.proxies->push_back(std::move(e));
      }
    } else {
      // The name is stored with its prefix, because it is written back as the tag; only the
      // comparisons above use the local name.
      s.extra.push_back(MavenExtraEntry{child.name(), InnerXmlOf(child)});
    }
  }
  return s;
}

// The protocol comes from the caller, but the default port follows the URL's own scheme: an entry
// for "https" whose proxy URL starts with http and names no port gets port 80.
std::optional<MavenProxyEntry> BuildMavenProxyEntryStruct(std::string_view proxy_url,
                                                          std::string_view protocol, int number,
                                                          std::string_view no_proxy) {
  auto u = core::ParseURL(proxy_url);
  if (!u.Ok() || u->host.empty()) return std::nullopt;
  MavenProxyEntry e;
  e.id = std::string(protocol) + "-proxy-" + std::to_string(number);
  e.active = "true";
  e.protocol = std::string(protocol);
  e.host = u->Hostname();
  e.port = u->Port();
  if (e.port.empty()) e.port = u->scheme == "https" ? "443" : "80";
  if (u->user) {
    e.username = u->user->username;
    if (u->user->has_password) e.password = u->user->password;
  }
  std::string hosts;
  // Splits at commas, trims each piece and drops empty ones: "a, b,,c" becomes "a|b|c". Setting a
  // missing comma to the string's size makes the next start size + 1, which ends the loop; npos +
  // 1 would wrap to 0 and begin again.
  for (size_t start = 0; start <= no_proxy.size();) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry(core::TrimSpace(no_proxy.substr(start, comma - start)));
    if (!entry.empty()) {
      if (!hosts.empty()) hosts += '|';
      hosts += entry;
    }
    start = comma + 1;
  }
  e.non_proxy_hosts = std::move(hosts);
  return e;
}

std::vector<MavenProxyEntry> BuildMavenProxyEntries(const std::optional<provider::Proxy>& proxy) {
  std::vector<MavenProxyEntry> out;
  if (!proxy) return out;
  // The number advances only when the http entry was really made. If that URL is empty or
  // unusable, the https entry takes number 1 and the id "https-proxy-1".
  int number = 1;
  if (!proxy->http_proxy.empty()) {
    if (auto e = BuildMavenProxyEntryStruct(proxy->http_proxy, "http", number, proxy->no_proxy)) {
      out.push_back(std::move(*e));
      number = 2;
    }
  }
  if (!proxy->https_proxy.empty()) {
    if (auto e = BuildMavenProxyEntryStruct(proxy->https_proxy, "https", number, proxy->no_proxy))
      out.push_back(std::move(*e));
  }
  return out;
}

// Works on its own copy of the record, so filling in the attributes does not touch the caller's. A
// failure returns no partial text.
core::Result<std::string> MarshalMavenSettings(MavenSettings s) {
  if (s.xmlns.empty()) s.xmlns = kMavenSettingsNamespace;
  s.xmlns_xsi = kXmlSchemaInstanceNamespace;
  s.xsi_schema_location = kMavenSettingsSchemaLocation;

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings";
  auto attr = [&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += ' ';
    out += name;
    out += "=\"";
    EscapeInto(out, value);
    out += '"';
  };
  attr("xmlns", s.xmlns);
  attr("xmlns:xsi", s.xmlns_xsi);
  attr("xsi:schemaLocation", s.xsi_schema_location);
  out += ">\n";
  Element(out, 1, "localRepository", s.local_repository);
  // Three cases: no list writes nothing, an empty list writes an empty element, and otherwise each
  // entry is written with its non-empty fields.
  if (s.proxies) {
    if (s.proxies->empty()) {
      out += "  <proxies></proxies>\n";
    } else {
      out += "  <proxies>\n";
      for (const auto& p : *s.proxies) {
        out += "    <proxy>\n";
        Element(out, 3, "id", p.id);
        Element(out, 3, "active", p.active);
        Element(out, 3, "protocol", p.protocol);
        Element(out, 3, "host", p.host);
        Element(out, 3, "port", p.port);
        Element(out, 3, "username", p.username);
        Element(out, 3, "password", p.password);
        Element(out, 3, "nonProxyHosts", p.non_proxy_hosts);
        out += "    </proxy>\n";
      }
      out += "  </proxies>\n";
    }
  }
  for (const auto& e : s.extra) {
    // The name goes into the tags unescaped, so characters that would break the markup are
    // refused. The inner XML is already markup from InnerXmlOf; escaping it here would turn its
    // child elements into text.
    if (e.name.empty() || e.name.find_first_of(" <>&\"'/=") != std::string::npos)
      return core::Error::New("xml: invalid element name " + core::Quote(e.name));
    out += "  <" + e.name + ">" + e.inner_xml + "</" + e.name + ">\n";
  }
  out += "</settings>\n";
  return out;
}

std::string RedactProxyUrl(std::string_view proxy_url) {
  if (proxy_url.empty()) return "";
  auto u = core::ParseURL(proxy_url);
  // A fixed word is returned instead of the input, since text that does not parse may still
  // contain a password.
  if (!u.Ok()) return "[invalid URL]";
  if (u->user) u->user = core::URLUser{"[REDACTED]", "", false};
  return u->String();
}

core::Result<std::string> BuildSettingsFile(const std::string& local_repo_path,
                                            const std::optional<provider::Proxy>& proxy,
                                            const std::string& home_dir) {
  std::string home = home_dir;
  if (home.empty()) {
    auto h = UserHomeDir();
    if (!h.Ok()) return h.Error();
    home = h.Value();
  }
  std::string dir = core::CleanPath(home + "/.analyze");
  std::string path = dir + "/globalSettings.xml";
  // The directory must exist before the file can be written into it on a first run.
  if (auto err = core::MkdirAll(dir, 0755)) return err;

  MavenSettings settings;
  auto existing = core::ReadFile(path);
  // Only a file that is missing or does not parse leads to an empty record. Any other read error
  // ends the call, so that a file which exists but could not be read is not replaced by one
  // without its contents.
  if (existing.Ok()) {
    auto parsed = ParseMavenSettings(existing.Value());
    if (parsed.Ok()) settings = std::move(parsed).Value();
  } else if (!core::Is(existing.Error(), core::ErrNotExist())) {
    return existing.Error();
  }

  if (!local_repo_path.empty()) settings.local_repository = local_repo_path;
  // Without a proxy argument the proxies already in the file stay. With one, the whole list is
  // replaced, or removed when neither URL gives an entry.
  if (proxy) {
    auto entries = BuildMavenProxyEntries(proxy);
    if (entries.empty()) {
      settings.proxies.reset();
    } else {
      settings.proxies = std::move(entries);
    }
  }
  // The text is complete before the write begins, so an error here leaves the existing file as it
  // was.
  auto text = MarshalMavenSettings(std::move(settings));
  if (!text.Ok()) return text.Error();
  // Owner-only even when an older file was readable by others; never seen half written.
  if (auto err = core::WriteFileAtomic(path, text.Value(), 0600, ".globalSettings-*.xml"))
    return err;
  return path;
}

}  // namespace jprov::java
