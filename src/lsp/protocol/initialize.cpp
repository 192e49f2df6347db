/*
 * Converts the initialize handshake between JSON and its records. Decoding parses the text into a
 * tree, requires an object or null at the top, and copies out the members that are used; server
 * capabilities are instead checked against tables of allowed kinds and kept whole. Encoding builds
 * ordered_json, so the order of the assignments is the order on the wire. Fields are written as
 * they are read, so after an error a record may be partly filled.
 */
#include "lsp/protocol/initialize.h"

#include "jsonrpc2/json.h"
#include "lsp/protocol/decode.h"

namespace jprov::lsp::protocol {

using core::Error;
using detail::Members;
using nlohmann::json;

namespace {

// One bit per JSON kind, so that a rule can allow several: kBool | kObject is 3. kAny is all four
// bits, 1 + 2 + 4 + 8, and also admits what has no bit of its own, such as an array.
enum Kinds : unsigned { kBool = 1, kObject = 2, kNumber = 4, kString = 8, kAny = 15 };

// One row of a table that CheckMembers walks. The first character of type matters: '[' marks a
// union and selects the error text.
struct MemberRule {
  const char* name;
  unsigned kinds;
  const char* type;  // a record's name, or the alternatives of a union in brackets
};

// The members of ServerCapabilities with the kinds their alternatives allow.
constexpr MemberRule kServerCapabilities[] = {
    {"positionEncoding", kString, "string"},
    {"textDocumentSync", kObject | kNumber, "[TextDocumentSyncOptions TextDocumentSyncKind]"},
    {"notebookDocumentSync", kObject,
     "[NotebookDocumentSyncOptions NotebookDocumentSyncRegistrationOptions]"},
    {"completionProvider", kObject, "CompletionOptions"},
    {"hoverProvider", kBool | kObject, "[bool HoverOptions]"},
    {"signatureHelpProvider", kObject, "SignatureHelpOptions"},
    {"declarationProvider", kBool | kObject,
     "[bool DeclarationOptions DeclarationRegistrationOptions]"},
    {"definitionProvider", kBool | kObject, "[bool DefinitionOptions]"},
    {"typeDefinitionProvider", kBool | kObject,
     "[bool TypeDefinitionOptions TypeDefinitionRegistrationOptions]"},
    {"implementationProvider", kBool | kObject,
     "[bool ImplementationOptions ImplementationRegistrationOptions]"},
    {"referencesProvider", kBool | kObject, "[bool ReferenceOptions]"},
    {"documentHighlightProvider", kBool | kObject, "[bool DocumentHighlightOptions]"},
    {"documentSymbolProvider", kBool | kObject, "[bool DocumentSymbolOptions]"},
    {"codeActionProvider", kBool | kObject, "[bool CodeActionOptions]"},
    {"codeLensProvider", kObject, "CodeLensOptions"},
    {"documentLinkProvider", kObject, "DocumentLinkOptions"},
    {"colorProvider", kBool | kObject,
     "[bool DocumentColorOptions DocumentColorRegistrationOptions]"},
    {"workspaceSymbolProvider", kBool | kObject, "[bool WorkspaceSymbolOptions]"},
    {"documentFormattingProvider", kBool | kObject, "[bool DocumentFormattingOptions]"},
    {"documentRangeFormattingProvider", kBool | kObject, "[bool DocumentRangeFormattingOptions]"},
    {"documentOnTypeFormattingProvider", kObject, "DocumentOnTypeFormattingOptions"},
    {"renameProvider", kBool | kObject, "[bool RenameOptions]"},
    {"foldingRangeProvider", kBool | kObject,
     "[bool FoldingRangeOptions FoldingRangeRegistrationOptions]"},
    {"selectionRangeProvider", kBool | kObject,
     "[bool SelectionRangeOptions SelectionRangeRegistrationOptions]"},
    {"executeCommandProvider", kObject, "ExecuteCommandOptions"},
    {"callHierarchyProvider", kBool | kObject,
     "[bool CallHierarchyOptions CallHierarchyRegistrationOptions]"},
    {"linkedEditingRangeProvider", kBool | kObject,
     "[bool LinkedEditingRangeOptions LinkedEditingRangeRegistrationOptions]"},
    {"semanticTokensProvider", kObject,
     "[SemanticTokensOptions SemanticTokensRegistrationOptions]"},
    {"monikerProvider", kBool | kObject, "[bool MonikerOptions MonikerRegistrationOptions]"},
    {"typeHierarchyProvider", kBool | kObject,
     "[bool TypeHierarchyOptions TypeHierarchyRegistrationOptions]"},
    {"inlineValueProvider", kBool | kObject,
     "[bool InlineValueOptions InlineValueRegistrationOptions]"},
    {"inlayHintProvider", kBool | kObject, "[bool InlayHintOptions InlayHintRegistrationOptions]"},
    {"diagnosticProvider", kObject, "[DiagnosticOptions DiagnosticRegistrationOptions]"},
    {"workspace", kObject, "WorkspaceOptions"},
    {"experimental", kAny, "interface {}"},
};

// Applied to the "workspace" member once the table above has accepted it as an object.
constexpr MemberRule kWorkspaceOptions[] = {
    {"workspaceFolders", kObject, "WorkspaceFoldersServerCapabilities"},
    {"fileOperations", kObject, "FileOperationOptions"},
};

// Applied one level further down, to "workspaceFolders" inside "workspace".
constexpr MemberRule kWorkspaceFolders[] = {
    {"supported", kBool, "bool"},
    {"changeNotifications", kString | kBool, "[string bool]"},
};

// Tells whether a value's kind is among the allowed bits. Null is not handled here: CheckMembers
// skips it before the call.
bool KindAllowed(const json& v, unsigned kinds) {
  if (v.is_boolean()) return kinds & kBool;
  if (v.is_object()) return kinds & kObject;
  if (v.is_string()) return kinds & kString;
  // Numbers stand only for enumerations (unsigned integers) here.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0))
    return kinds & kNumber;
  // Arrays, negative integers and fractions end up here and pass only under kAny. So a
  // textDocumentSync of 2 is accepted, while -1 or 1.5 is refused.
  return kinds == kAny;
}

// Goes through the rules, not through the object: members without a rule are ignored, and with
// several bad members the one that comes first in the table is reported, whatever their order in
// the message.
template <size_t kN>
Error CheckMembers(const json& obj, const char* record, const MemberRule (&rules)[kN]) {
  for (const auto& r : rules) {
    auto it = obj.find(r.name);
    if (it == obj.end() || it->is_null()) continue;
    if (KindAllowed(*it, r.kinds)) continue;
    // A union names its alternatives, any other rule names the member. A string for hoverProvider
    // gives "unmarshal failed to match one of [bool HoverOptions]"; true for codeLensProvider
    // gives "cannot unmarshal bool into ServerCapabilities.codeLensProvider of type
    // CodeLensOptions".
    if (r.type[0] == '[')
      return Error::New(std::string("unmarshal failed to match one of ") + r.type);
    return detail::TypeError(*it, std::string(record) + "." + r.name, r.type);
  }
  return Error();
}

}  // namespace

Error FromJSON(const json& j, ServerCapabilities& out) {
  if (auto e = detail::ExpectObject(j, "ServerCapabilities", "ServerCapabilities")) return e;
  if (j.is_null()) return Error();
  if (auto e = CheckMembers(j, "ServerCapabilities", kServerCapabilities)) return e;
  // CheckMembers lets null through, so the kind is tested again before going down a level. The
  // same holds for workspaceFolders below.
  if (auto ws = j.find("workspace"); ws != j.end() && ws->is_object()) {
    if (auto e = CheckMembers(*ws, "WorkspaceOptions", kWorkspaceOptions)) return e;
    if (auto wf = ws->find("workspaceFolders"); wf != ws->end() && wf->is_object())
      if (auto e = CheckMembers(*wf, "WorkspaceFoldersServerCapabilities", kWorkspaceFolders))
        return e;
  }
  // Stored only after every check has passed, so a failure leaves the previous raw value. Members
  // without a rule are kept too and are written back by to_json.
  out.raw = j;
  return Error();
}

Error FromJSON(const json& j, InitializeResult& out) {
  if (auto e = detail::ExpectObject(j, "InitializeResult", "InitializeResult")) return e;
  if (j.is_null()) return Error();
  Members m(j, "InitializeResult");
  // Find returns nullptr for null as well as for absent, so either way the capabilities stay as
  // they were.
  if (const json* c = m.Find("capabilities"))
    if (auto e = FromJSON(*c, out.capabilities)) return e;
  if (const json* s = m.Find("serverInfo")) {
    if (!s->is_object()) return detail::TypeError(*s, "InitializeResult.serverInfo", "ServerInfo");
    // Filled apart and moved in at the end, so server_info is never set to a half-read record. A
    // null or absent serverInfo leaves the optional alone.
    ServerInfo info;
    Members sm(*s, "ServerInfo");
    if (auto e = sm.Str("name", info.name)) return e;
    if (auto e = sm.Str("version", info.version)) return e;
    out.server_info = std::move(info);
  }
  return Error();
}

Error Unmarshal(std::string_view text, InitializeResult& out) {
  auto j = jsonrpc2::ParseJSON(text);
  if (!j.Ok()) return j.Error();
  return FromJSON(j.Value(), out);
}

Error FromJSON(const json& j, InitializeParams& out) {
  if (auto e = detail::ExpectObject(j, "InitializeParams", "InitializeParams")) return e;
  if (j.is_null()) return Error();
  Members m(j, "InitializeParams");
  // A null processId is accepted and keeps the field's value, 0 in a fresh record.
  if (auto e = m.I32("processId", out.process_id)) return e;
  if (auto e = m.Str("rootUri", out.root_uri)) return e;
  if (const json* c = m.Find("capabilities")) {
    if (!c->is_object())
      return detail::TypeError(*c, "InitializeParams.capabilities", "ClientCapabilities");
    // The Members object is a temporary, but the pointer from Find refers into *c and stays valid
    // after it is gone.
    if (const json* w = Members(*c, "ClientCapabilities").Find("window")) {
      if (!w->is_object())
        return detail::TypeError(*w, "ClientCapabilities.window", "WindowClientCapabilities");
      if (auto e = Members(*w, "WindowClientCapabilities")
                       .Boolean("workDoneProgress", out.capabilities.window.work_done_progress))
        return e;
    }
  }
  // Any also stores null. For initializationOptions that equals absent; for
  // extendedClientCapabilities a null replaces the default {}.
  if (auto e = m.Any("initializationOptions", out.initialization_options)) return e;
  return m.Any("extendedClientCapabilities", out.extended_client_capabilities);
}

Error Unmarshal(std::string_view text, InitializeParams& out) {
  auto j = jsonrpc2::ParseJSON(text);
  if (!j.Ok()) return j.Error();
  return FromJSON(j.Value(), out);
}

void to_json(nlohmann::ordered_json& j, const ClientCapabilities& v) {
  // Starts as an object so that "window" is written as {} when the flag is off; a
  // default-constructed value would be null.
  nlohmann::ordered_json window = nlohmann::ordered_json::object();
  if (v.window.work_done_progress) window["workDoneProgress"] = true;
  // A braced list whose elements are pairs starting with a string becomes an object, here
  // {"window":{...}}, and not an array.
  j = nlohmann::ordered_json{{"window", std::move(window)}};
}

void to_json(nlohmann::ordered_json& j, const InitializeParams& v) {
  j = nlohmann::ordered_json::object();
  j["processId"] = v.process_id;
  j["rootUri"] = v.root_uri;
  j["capabilities"] = v.capabilities;
  if (!v.initialization_options.is_null())
    j["initializationOptions"] = nlohmann::ordered_json(v.initialization_options);
  j["extendedClientCapabilities"] = nlohmann::ordered_json(v.extended_client_capabilities);
}

// Sets an empty object explicitly, since an untouched value would be written as null.
void to_json(nlohmann::ordered_json& j, const InitializedParams&) {
  j = nlohmann::ordered_json::object();
}

void to_json(nlohmann::ordered_json& j, const InitializeResult& v) {
  j = nlohmann::ordered_json::object();
  // Capabilities that were never received are written as {}, so the member is an object even then.
  // raw is a plain nlohmann::json, which sorts its keys, so its members come out in key order and
  // not as received.
  j["capabilities"] = v.capabilities.raw.is_null() ? nlohmann::ordered_json::object()
                                                   : nlohmann::ordered_json(v.capabilities.raw);
  if (v.server_info) {
    j["serverInfo"] = nlohmann::ordered_json{{"name", v.server_info->name}};
    // The name is written even when empty, the version only when there is one.
    if (!v.server_info->version.empty()) j["serverInfo"]["version"] = v.server_info->version;
  }
}

}  // namespace jprov::lsp::protocol
