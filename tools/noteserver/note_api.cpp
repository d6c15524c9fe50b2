#include "note_api.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "note_id.h"

namespace hushlet::noteserver {
namespace {

using nlohmann::json;

constexpr char kJson[] = "application/json";
constexpr char kGone[] = "This note does not exist: it was already opened, or it expired";

void send_error(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json{{"error", text}}.dump(), kJson);
}

bool is_json_request(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == kJson;
}

void create_note(NoteStore& store, const httplib::Request& req, httplib::Response& res) {
  if (!is_json_request(req)) return send_error(res, 415, "Content-Type must be application/json");
  auto parsed = parse_new_note(req.body);
  if (!parsed) return send_error(res, 400, parsed.error());
  // A collision of 128 random bits is not expected; the retry only keeps a freak from overwriting.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto id = new_note_id();
    if (!id) return send_error(res, 500, id.error());
    auto stored = store.put(*id, parsed->note, parsed->ttl);
    if (!stored) return send_error(res, 503, "Note storage is unavailable");
    if (*stored) {
      res.status = 201;
      res.set_content(json{{"id", *id}}.dump(), kJson);
      return;
    }
  }
  send_error(res, 500, "Could not choose a note id");
}

void note_meta(NoteStore& store, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  if (!is_note_id(id)) return send_error(res, 404, kGone);
  auto has_password = store.has_password(id);
  if (!has_password) return send_error(res, 503, "Note storage is unavailable");
  if (!*has_password) return send_error(res, 404, kGone);
  res.set_content(json{{"hasPassword", **has_password}}.dump(), kJson);
}

void open_note(NoteStore& store, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  if (!is_note_id(id)) return send_error(res, 404, kGone);
  auto envelope = store.take(id);
  if (!envelope) return send_error(res, 503, "Note storage is unavailable");
  if (!*envelope) return send_error(res, 404, kGone);
  // The stored envelope is already compact JSON; wrap it without parsing it again.
  res.set_content("{\"blob\":" + **envelope + "}", kJson);
}

void serve_file(const ReaderPage::File* file, httplib::Response& res) {
  if (!file) return send_error(res, 404, "Not found");
  res.set_content(file->body, file->mime.c_str());
}

// Answers that httplib makes itself (oversized or unreadable requests, unknown routes) get the same
// JSON form as ours.
httplib::Server::HandlerResponse fill_error(const httplib::Request&, httplib::Response& res) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  switch (res.status) {
    case 413:
      send_error(res, 413, "Request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
      break;
    case 404:
      send_error(res, 404, "Not found");
      break;
    case 400:
      send_error(res, 400, "Malformed request");
      break;
    default:
      send_error(res, res.status, "Request failed with status " + std::to_string(res.status));
  }
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

void install_note_api(httplib::Server& server, NoteStore& store, const ReaderPage& page) {
  server.set_payload_max_length(kMaxBodyBytes);
  // httplib writes headers and body separately; with Nagle on, each answer waits for a delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_default_headers({
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  });
  // httplib's default adds SO_REUSEPORT, which would let a second server on the same port take
  // half the requests and make the other half's notes look gone. Only reuse after TIME_WAIT.
  server.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // httplib enforces the body limit only on bodies with a Content-Length; a chunked body would be
  // read whole. Runs before any body is read.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Transfer-Encoding")) return httplib::Server::HandlerResponse::Unhandled;
    send_error(res, 411, "Send the request body with a Content-Length");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler(httplib::Server::HandlerWithResponse(fill_error));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send_error(res, 500, "Internal error");
  });

  server.Post("/api/notes", [&store](const httplib::Request& req, httplib::Response& res) {
    create_note(store, req, res);
  });
  server.Get("/api/notes/([^/]+)/meta", [&store](const httplib::Request& req, httplib::Response& res) {
    note_meta(store, req, res);
  });
  // The only way to read a note, and it burns it. A POST, so link previews and scanners that follow
  // links with GET never consume a note.
  server.Post("/api/notes/([^/]+)/open", [&store](const httplib::Request& req, httplib::Response& res) {
    open_note(store, req, res);
  });
  server.Get("/n/[^/]+", [&page](const httplib::Request&, httplib::Response& res) { serve_file(page.index(), res); });
  server.Get("/assets/[^/]+", [&page](const httplib::Request& req, httplib::Response& res) {
    serve_file(page.find(req.path), res);
  });
}

}  // namespace hushlet::noteserver
