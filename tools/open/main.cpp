// hushlet-open: opens a Hushlet share link, printing the note's exact text to standard output.
// The note is burned on the server by the read; nothing about it is written anywhere else.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "envelope.h"
#include "note_client.h"
#include "share_link.h"
#include "terminal_input.h"
#include "terminal_text.h"

namespace {

using namespace hushlet::open;

constexpr char kUsage[] =
    "usage: hushlet-open [--server BASE] [--password-stdin] [--raw] LINK\n"
    "  --server          fetch from this base address instead of the link's own\n"
    "  --password-stdin  read the password from standard input before contacting the server\n"
    "  --raw             write the note's exact bytes to a terminal too (control characters and all)\n"
    "exit status: 0 opened, 2 usage or no password, 3 note gone, 4 wrong key, 5 wrong password,\n"
    "             6 malformed link or note, 7 network or server error\n";

// Tries a mistyped password again while the envelope is still in memory, on a terminal only.
constexpr int kTerminalAttempts = 3;

struct Args {
  std::string link;
  std::string server;
  bool password_stdin = false;
  bool raw = false;
};

Outcome<Args> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--password-stdin") {
      args.password_stdin = true;
    } else if (arg == "--raw") {
      args.raw = true;
    } else if (arg == "--server" && i + 1 < argc) {
      args.server = argv[++i];
      while (!args.server.empty() && args.server.back() == '/') args.server.pop_back();
    } else if (arg.starts_with("-") || !args.link.empty()) {
      return failure(Exit::usage, "");
    } else {
      args.link = arg;
    }
  }
  if (args.link.empty()) return failure(Exit::usage, "");
  return args;
}

Outcome<std::string> ask_password() {
  auto password = hushlet::tools::read_hidden_line(STDIN_FILENO, STDERR_FILENO, "Password: ");
  // Notes are never sealed with an empty password, so trying one would only burn the note.
  if (!password || password->empty())
    return failure(Exit::usage, "this note needs a password; none was given on standard input");
  return std::move(*password);
}

Outcome<std::string> open_link(const Args& args) {
  auto link = parse_share_link(args.link);
  if (!link) return std::unexpected(link.error());
  std::optional<std::string> password;
  if (args.password_stdin) {
    auto given = ask_password();
    if (!given) return std::unexpected(given.error());
    password = std::move(*given);
  }
  const std::string& base = args.server.empty() ? link->base : args.server;

  // Asking first costs one request but never burns a note this tool could not open anyway.
  auto has_password = fetch_has_password(base, link->id);
  if (!has_password) return std::unexpected(has_password.error());
  if (!*has_password && !link->key)
    return failure(Exit::malformed, "not a Hushlet link: the key after \"#\" is missing");
  if (*has_password && !password) {
    auto given = ask_password();
    if (!given) return std::unexpected(given.error());
    password = std::move(*given);
  }

  auto blob = take_envelope(base, link->id);
  if (!blob) return std::unexpected(blob.error());
  auto envelope = parse_envelope(*blob);
  if (!envelope) return std::unexpected(envelope.error());
  if (!envelope->wrap) {
    if (!link->key) return failure(Exit::malformed, "not a Hushlet link: the key after \"#\" is missing");
    return decrypt_note(*envelope, *link->key);
  }

  if (!password) {
    // The server said the note needs no password, yet its envelope has one: the note is burned by
    // now. Asking anyway lets the reader still open what was fetched; without an answer, exit 2
    // would claim nothing was burned, so this is the server's unexpected answer.
    auto given = hushlet::tools::read_hidden_line(STDIN_FILENO, STDERR_FILENO, "Password: ");
    if (!given || given->empty())
      return failure(Exit::network,
                     "the note server said this note needs no password, but it does; the note is burned now "
                     "and no password was given");
    password = std::move(*given);
  }
  int attempts = hushlet::tools::is_terminal(STDIN_FILENO) && !args.password_stdin ? kTerminalAttempts : 1;
  for (int attempt = 1;; ++attempt) {
    auto key = unwrap_content_key(*envelope->wrap, *password);
    OPENSSL_cleanse(password->data(), password->size());
    if (key) {
      auto text = decrypt_note(*envelope, *key);
      OPENSSL_cleanse(key->data(), key->size());
      return text;
    }
    if (attempt >= attempts) return std::unexpected(key.error());
    std::fputs("hushlet-open: wrong password, try again\n", stderr);
    auto again = ask_password();
    if (!again) return std::unexpected(again.error());
    password = std::move(*again);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fputs(kUsage, stderr);
    return static_cast<int>(args.error().exit);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto text = open_link(*args);
  curl_global_cleanup();
  if (!text) {
    std::fprintf(stderr, "hushlet-open: %s\n", text.error().message.c_str());
    return static_cast<int>(text.error().exit);
  }
  // A pipe or a file gets the exact bytes; a terminal gets them with control characters shown.
  if (!args->raw && isatty(STDOUT_FILENO)) {
    auto shown = for_terminal(*text);
    std::fwrite(shown.text.data(), 1, shown.text.size(), stdout);
    if (shown.replaced > 0)
      std::fprintf(stderr,
                   "%shushlet-open: %zu control characters in the note are shown as \\x.. or \\u00..; with --raw, "
                   "or with its output going to a file or a pipe, hushlet-open writes the exact bytes\n",
                   shown.text.ends_with('\n') ? "" : "\n", shown.replaced);
  } else {
    std::fwrite(text->data(), 1, text->size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
