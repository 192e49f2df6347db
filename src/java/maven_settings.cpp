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
size_t xmlCharLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return n;
}

// Text or attribute value escaped for XML; bytes that are no XML character become U+FFFD.
void escapeInto(std::string& out, std::string_view s) {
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
    size_t n = xmlCharLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

// The character data directly inside an element.
std::string textOf(pugi::xml_node node) {
  std::string out;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string innerXMLOf(pugi::xml_node node) {
  std::ostringstream out;
  for (pugi::xml_node c : node.children()) c.print(out, "", pugi::format_raw);
  return out.str();
}

void element(std::string& out, int depth, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += '<';
  out += name;
  out += '>';
  escapeInto(out, text);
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

core::Result<mavenSettings> parseMavenSettings(std::string_view data) {
  pugi::xml_document doc;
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
  mavenSettings s;
  s.Xmlns = root.attribute("xmlns").value();
  s.XmlnsXsi = root.attribute("xmlns:xsi").value();
  s.XsiSchemaLocation = root.attribute("xsi:schemaLocation").value();
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = core::XmlLocalName(child.name());
    if (name == "localRepository") {
      s.LocalRepository = textOf(child);
    } else if (name == "proxies") {
      if (!s.Proxies) s.Proxies.emplace();
      for (pugi::xml_node p : child.children()) {
        if (p.type() != pugi::node_element || core::XmlLocalName(p.name()) != "proxy") continue;
        mavenProxyEntry e;
        for (pugi::xml_node f : p.children()) {
          if (f.type() != pugi::node_element) continue;
          std::string_view field = core::XmlLocalName(f.name());
          std::string text = textOf(f);
          if (field == "id")
            e.ID = text;
          else if (field == "active")
            e.Active = text;
          else if (field == "protocol")
            e.Protocol = text;
          else if (field == "host")
            e.Host = text;
          else if (field == "port")
            e.Port = text;
          else if (field == "username")
            e.Username = text;
          else if (field == "password")
            e.Password = text;
          else if (field == "nonProxyHosts")
            e.NonProxyHosts = text;
        }
        s.Proxies->push_back(std::move(e));
      }
    } else {
      s.Extra.push_back(mavenExtraEntry{child.name(), innerXMLOf(child)});
    }
  }
  return s;
}

std::optional<mavenProxyEntry> buildMavenProxyEntryStruct(std::string_view proxyURL,
                                                          std::string_view protocol, int number,
                                                          std::string_view noProxy) {
  auto u = core::ParseURL(proxyURL);
  if (!u.ok() || u->host.empty()) return std::nullopt;
  mavenProxyEntry e;
  e.ID = std::string(protocol) + "-proxy-" + std::to_string(number);
  e.Active = "true";
  e.Protocol = std::string(protocol);
  e.Host = u->hostname();
  e.Port = u->port();
  if (e.Port.empty()) e.Port = u->scheme == "https" ? "443" : "80";
  if (u->user) {
    e.Username = u->user->username;
    if (u->user->hasPassword) e.Password = u->user->password;
  }
  std::string hosts;
  for (size_t start = 0; start <= noProxy.size();) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry(core::TrimSpace(noProxy.substr(start, comma - start)));
    if (!entry.empty()) {
      if (!hosts.empty()) hosts += '|';
      hosts += entry;
    }
    start = comma + 1;
  }
  e.NonProxyHosts = std::move(hosts);
  return e;
}

std::vector<mavenProxyEntry> buildMavenProxyEntries(const std::optional<provider::Proxy>& proxy) {
  std::vector<mavenProxyEntry> out;
  if (!proxy) return out;
  int number = 1;
  if (!proxy->HTTPProxy.empty()) {
    if (auto e = buildMavenProxyEntryStruct(proxy->HTTPProxy, "http", number, proxy->NoProxy)) {
      out.push_back(std::move(*e));
      number = 2;
    }
  }
  if (!proxy->HTTPSProxy.empty()) {
    if (auto e = buildMavenProxyEntryStruct(proxy->HTTPSProxy, "https", number, proxy->NoProxy))
      out.push_back(std::move(*e));
  }
  return out;
}

core::Result<std::string> marshalMavenSettings(mavenSettings s) {
  if (s.Xmlns.empty()) s.Xmlns = MavenSettingsNamespace;
  s.XmlnsXsi = XMLSchemaInstanceNamespace;
  s.XsiSchemaLocation = MavenSettingsSchemaLocation;

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings";
  auto attr = [&](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += ' ';
    out += name;
    out += "=\"";
    escapeInto(out, value);
    out += '"';
  };
  attr("xmlns", s.Xmlns);
  attr("xmlns:xsi", s.XmlnsXsi);
  attr("xsi:schemaLocation", s.XsiSchemaLocation);
  out += ">\n";
  element(out, 1, "localRepository", s.LocalRepository);
  if (s.Proxies) {
    if (s.Proxies->empty()) {
      out += "  <proxies></proxies>\n";
    } else {
      out += "  <proxies>\n";
      for (const auto& p : *s.Proxies) {
        out += "    <proxy>\n";
        element(out, 3, "id", p.ID);
        element(out, 3, "active", p.Active);
        element(out, 3, "protocol", p.Protocol);
        element(out, 3, "host", p.Host);
        element(out, 3, "port", p.Port);
        element(out, 3, "username", p.Username);
        element(out, 3, "password", p.Password);
        element(out, 3, "nonProxyHosts", p.NonProxyHosts);
        out += "    </proxy>\n";
      }
      out += "  </proxies>\n";
    }
  }
  for (const auto& e : s.Extra) {
    if (e.name.empty() || e.name.find_first_of(" <>&\"'/=") != std::string::npos)
      return core::Error::New("xml: invalid element name " + core::Quote(e.name));
    out += "  <" + e.name + ">" + e.innerXML + "</" + e.name + ">\n";
  }
  out += "</settings>\n";
  return out;
}

std::string redactProxyURL(std::string_view proxyURL) {
  if (proxyURL.empty()) return "";
  auto u = core::ParseURL(proxyURL);
  if (!u.ok()) return "[invalid URL]";
  if (u->user) u->user = core::URLUser{"[REDACTED]", "", false};
  return u->String();
}

core::Result<std::string> BuildSettingsFile(const std::string& localRepoPath,
                                            const std::optional<provider::Proxy>& proxy,
                                            const std::string& homeDir) {
  std::string home = homeDir;
  if (home.empty()) {
    auto h = UserHomeDir();
    if (!h.ok()) return h.error();
    home = h.value();
  }
  std::string dir = core::CleanPath(home + "/.analyze");
  std::string path = dir + "/globalSettings.xml";
  if (auto err = core::MkdirAll(dir, 0755)) return err;

  mavenSettings settings;
  auto existing = core::ReadFile(path);
  if (existing.ok()) {
    auto parsed = parseMavenSettings(existing.value());
    if (parsed.ok()) settings = std::move(parsed).value();
  } else if (!core::is(existing.error(), core::ErrNotExist())) {
    return existing.error();
  }

  if (!localRepoPath.empty()) settings.LocalRepository = localRepoPath;
  if (proxy) {
    auto entries = buildMavenProxyEntries(proxy);
    if (entries.empty()) {
      settings.Proxies.reset();
    } else {
      settings.Proxies = std::move(entries);
    }
  }
  auto text = marshalMavenSettings(std::move(settings));
  if (!text.ok()) return text.error();
  // Owner-only even when an older file was readable by others; never seen half written.
  if (auto err = core::WriteFileAtomic(path, text.value(), 0600, ".globalSettings-*.xml"))
    return err;
  return path;
}

}  // namespace jprov::java
