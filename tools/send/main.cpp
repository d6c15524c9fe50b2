// hushlet-send: seals a secret from a file or standard input into a one-time link, and prints the
// link on standard output. The secret never comes from an argument, where it would stay in the
// shell's history and the process list.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "note_server.h"
#include "note_text.h"
#include "seal.h"
#include "terminal_input.h"
#include "utf8.h"

#ifndef HUSHLET_NOTE_SERVER
#error "HUSHLET_NOTE_SERVER names the note server this build makes links for"
#endif

namespace {

using namespace hushlet::send;
namespace tools = hushlet::tools;

// main swaps the first @SERVER@ in this text for the built-in server address before printing it.
// The marker has to stay: without it find gives npos and replace throws std::out_of_range.
constexpr char kHelp[] = R"(NAME
    hushlet-send - seal a secret into a one-time Hushlet link

SYNOPSIS
    hushlet-send [--ttl 5m|15m|1h|4h|12h|24h] [--password | --password-stdin]
                 [--server BASE] [--wait] [--json] [--raw] [--timeout SECONDS] [FILE | -]

DESCRIPTION
    Reads the secret from FILE, byte for byte, or from standard input (also with "-"), seals it
    on this machine, stores the sealed note on the note server and prints the link on standard
    output, with nothing else there. Whoever opens the link first reads the secret; the note is
    then gone. The server never sees the text, the key or the password.

    From standard input one final line ending is dropped, so `printf 'x\n' |` sends "x".
    Standard input on a terminal is read without echo, up to Ctrl-D. The secret must be UTF-8
    text of at most 100000 UTF-16 code units (the app's limit), and not only white space.

    The secret is never taken from an argument: it would stay in the shell's history and in the
    process list.

OPTIONS
    --ttl 5m|15m|1h|4h|12h|24h
        How long the note waits to be opened. Default: 24h.
    --password
        Protect the note with a password, asked twice on the terminal. The link then holds no
        key; the reader needs the password too.
    --password-stdin
        The first line of standard input is the password; the rest (or FILE) is the secret.
    --server BASE
        The note server's base address, http:// or https://; the link names it too.
        Default: @SERVER@
    --wait
        After printing the link, wait until the note is opened, expires unread or is burned;
        the exit status says which. A lost connection is tried again until the note's
        lifetime is over.
    --json
        Print {"link","id","receipt","expiresAt"} instead of the link alone.
    --raw
        Keep the final line ending of standard input.
    --timeout SECONDS
        Give up on a server that has not answered within this many seconds. Default: 60.
    -h, --help
        Show this text.

REDIRECTS
    A redirect from the server is refused, never followed: the note and its receipt are meant
    for the server that was named. Give --server the address the server redirects to.

EXIT STATUS
    0   the link was printed (with --wait: and the note was opened)
    1   FILE or standard input could not be read (or OpenSSL could not seal)
    2   usage: bad arguments, no terminal to ask for a password, passwords that differ
    3   nothing to send: the secret is empty or only white space
    4   the secret is longer than 100000 UTF-16 code units
    5   the secret or the password is not UTF-8 text
    6   the note server refused (its status and reason are shown), or redirected
    7   the note server could not be reached, or did not answer in time
    8   the note server's answer is not one a note server gives
    9   the link could not be written to standard output (the note is then burned)
    10  --wait: the note expired unread
    11  --wait: the note was burned unread

EXAMPLES
    printf '%s\n' "$TOKEN" | hushlet-send --ttl 1h
    hushlet-send --password ~/notes/wifi.txt
    { printf '%s\n' "$PASSPHRASE"; cat id_ed25519; } | hushlet-send --password-stdin --wait

SEE ALSO
    hushlet-open(1)
)";

// What the command line asked for, with the defaults that hold when an option is absent. ttl is in
// seconds, as the request body carries it, while timeout_ms is in milliseconds, so parse_args
// multiplies the --timeout value by 1000.
struct Args {
  std::string file;  // empty or "-": standard input
  std::string server = HUSHLET_NOTE_SERVER;
  long ttl = 86400;
  long timeout_ms = 60'000;
  bool password = false;
  bool password_stdin = false;
  bool wait = false;
  bool json = false;
  bool raw = false;
  bool help = false;
};

std::unexpected<Failure> usage(const std::string& why) { return failure(Exit::usage, why + " (see --help)"); }

// Goes through the arguments once, left to right, so a repeated option keeps its last value. An
// option that needs a value but stands last fails has_value and ends in the unknown-option branch.
Outcome<Args> parse_args(int argc, char** argv) {
  static constexpr std::pair<std::string_view, long> kTtls[] = {{"5m", 300},    {"15m", 900},    {"1h", 3600},
                                                                {"4h", 14400}, {"12h", 43200}, {"24h", 86400}};
  Args args;
  bool file_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "-h" || arg == "--help") {
      args.help = true;
    } else if (arg == "--password") {
      args.password = true;
    } else if (arg == "--password-stdin") {
      args.password_stdin = true;
    } else if (arg == "--wait") {
      args.wait = true;
    } else if (arg == "--json") {
      args.json = true;
    } else if (arg == "--raw") {
      args.raw = true;
    } else if (arg == "--ttl" && has_value) {
      // ++i steps over the value, so the loop does not read it again as an option or as FILE.
      std::string_view value = argv[++i];
      auto it = std::find_if(std::begin(kTtls), std::end(kTtls), [&](const auto& t) { return t.first == value; });
      if (it == std::end(kTtls)) return usage("--ttl takes 5m, 15m, 1h, 4h, 12h or 24h");
      args.ttl = it->second;
    } else if (arg == "--server" && has_value) {
      args.server = argv[++i];
    } else if (arg == "--timeout" && has_value) {
      char* end = nullptr;
      // strtol leaves end at the first character it cannot use, so "30s" is refused for its "s".
      // An empty value gives 0 and an overflowing one LONG_MAX or LONG_MIN, which the range check
      // catches. "90" becomes 90000 ms.
      long seconds = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || seconds < 1 || seconds > 3600) return usage("--timeout takes 1 to 3600 seconds");
      args.timeout_ms = seconds * 1000;
    } else if (arg != "-" && arg.starts_with("-")) {
      return usage("unknown option " + std::string(arg.substr(0, 40)));
    } else if (file_given) {
      // The message does not repeat the argument, which may be the secret itself.
      return usage("one FILE at most; the secret is never taken from an argument");
    } else {
      file_given = true;
      args.file = arg;
    }
  }
  // Help wins over the checks below, but a bad option met in the loop has already returned its own
  // error.
  if (args.help) return args;
  if (args.password && args.password_stdin) return usage("--password and --password-stdin exclude each other");
  while (!args.server.empty() && args.server.back() == '/') args.server.pop_back();
  if (!args.server.starts_with("http://") && !args.server.starts_with("https://"))
    return usage("--server takes an http:// or https:// address");
  return args;
}

// A "-" reaches here as the FILE name, because parse_args lets it past the option check. A FILE
// given as an empty string also means standard input.
bool from_stdin(const Args& args) { return args.file.empty() || args.file == "-"; }

// Holds the plaintext and the password while send runs. It is a local there, so its destructor
// wipes what it holds on whichever return send takes.
struct Secrets {
  std::string text;
  std::string password;
  ~Secrets() {
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(password.data(), password.size());
  }
};

// send calls this before read_secret because both read the same descriptor: the first line is
// taken here and read_secret gets what follows. No line and an empty line are refused alike, since
// seal_note would take an empty password as none at all.
Outcome<std::string> read_password_line() {
  auto line = tools::read_hidden_line(STDIN_FILENO, STDERR_FILENO, "Password: ");
  if (!line || line->empty()) return usage("--password-stdin: the first line of standard input is an empty password");
  return std::move(*line);
}

// Twice on the terminal itself, so standard input can still carry the secret.
Outcome<std::string> ask_password() {
  // /dev/tty is the process's controlling terminal, wherever the standard streams are redirected.
  // A process without one, such as a background job of a service, fails here with the usage
  // status.
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return usage("--password asks on a terminal and there is none; use --password-stdin");
  auto first = tools::read_hidden_line(tty, tty, "Password: ");
  // A missing or empty first answer skips the second prompt and leaves the refusal set below in
  // place.
  auto second = first && !first->empty() ? tools::read_hidden_line(tty, tty, "Password again: ") : std::nullopt;
  close(tty);
  // The result starts as the refusal and is replaced only when both prompts gave an answer, so a
  // second prompt that fails also counts as no password.
  Outcome<std::string> result = usage("no password was given; without --password the link's key alone opens it");
  if (first && second && *first != *second) result = usage("the two passwords differ");
  else if (first && second) result = std::move(*first);
  // On a match the second copy is still whole here, and on a mismatch both are, so the wiping
  // waits until the result is settled.
  if (first) OPENSSL_cleanse(first->data(), first->size());
  if (second) OPENSSL_cleanse(second->data(), second->size());
  return result;
}

// Reads at most kMaxInputBytes from the chosen source and leaves the verdict on the bytes to
// note_text. Read errors are reported here, with the errno value that read_all hands back in
// input.error.
Outcome<std::string> read_secret(const Args& args) {
  tools::WholeInput input;
  if (from_stdin(args)) {
    if (tools::is_terminal(STDIN_FILENO)) {
      // quiet has to stay in scope until read_all returns, or the terminal would show the secret
      // as it is typed. The prompt goes to standard error because standard output carries nothing
      // but the link.
      tools::EchoOff quiet(STDIN_FILENO);
      std::fputs("Secret (not shown; Ctrl-D on a line of its own to end): ", stderr);
      std::fflush(stderr);
      input = tools::read_all(STDIN_FILENO, kMaxInputBytes);
      std::fputc('\n', stderr);
    } else {
      input = tools::read_all(STDIN_FILENO, kMaxInputBytes);
    }
    if (input.error) return failure(Exit::input, std::string("cannot read standard input: ") + std::strerror(input.error));
  } else {
    int fd = open(args.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure(Exit::input, "cannot read " + args.file + ": " + std::strerror(errno));
    input = tools::read_all(fd, kMaxInputBytes);
    close(fd);
    if (input.error) return failure(Exit::input, "cannot read " + args.file + ": " + std::strerror(input.error));
  }
  // over_limit is passed on instead of judged here, so an input cut off at the byte limit and one
  // only over the unit limit get the same message and status.
  auto text = note_text(std::move(input.bytes), from_stdin(args), args.raw, input.over_limit);
  OPENSSL_cleanse(input.bytes.data(), input.bytes.size());
  return text;
}

// Turns 0 into "1970-01-01T00:00:00Z": 20 characters and a terminator, well within the 32 bytes.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// Writes everything or says why not; a closed pipe is EPIPE here, not a signal.
bool write_out(const std::string& text) {
  // A link is short enough to sit in stdio's buffer, so fwrite can report success before anything
  // is written. Only the flush shows whether the output took it.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// Asks for the note's fate over and over, one held request at a time. It ends on opened, expired
// or burned, on a failure other than a network one, or once the clock is more than 120 seconds
// past expires_at.
Outcome<Exit> wait_for_the_note(const Args& args, const std::string& id, const std::string& receipt,
                                std::time_t expires_at) {
  using namespace std::chrono;
  // The link is out by now: a connection lost for a while (a laptop's sleep, a server's restart)
  // is waited out, backing off, until the note's lifetime is over.
  seconds backoff(5);
  for (;;) {
    auto started = steady_clock::now();
    auto answer = wait_for_fate(args.server, id, receipt, args.timeout_ms);
    // Only a network failure is worth another try; a refusal or an odd answer ends the wait at
    // once. With a ttl of 300, retries stop at the first failure later than 420 seconds after
    // expires_at was computed.
    if (!answer && (answer.error().exit != Exit::network || std::time(nullptr) > expires_at + 120))
      return std::unexpected(answer.error());
    if (!answer) {
      // Failures in a row sleep 5, 10, 20, 40 and then 60 seconds each time. The continue skips
      // the lifetime check at the loop's end, which is why the failure test above has its own.
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, seconds(60));
      continue;
    }
    // Any answer, even one that says to try later, starts the backoff again from 5 seconds.
    backoff = seconds(5);
    switch (answer->fate) {
      case Fate::opened:
        std::fprintf(stderr, "hushlet-send: the note was opened%s%s\n", answer->opened_at.empty() ? "" : " at ",
                     answer->opened_at.c_str());
        return Exit::ok;
      case Fate::expired: std::fputs("hushlet-send: the note expired unread\n", stderr); return Exit::expired;
      case Fate::burned: std::fputs("hushlet-send: the note was burned unread\n", stderr); return Exit::burned;
      // This break leaves the switch and not the loop, so the lifetime check below still runs
      // before the next request.
      case Fate::try_later: std::this_thread::sleep_for(seconds(5)); break;
      case Fate::waiting:
        // A server that answers "waiting" at once, again and again, is not let to set the pace.
        if (steady_clock::now() - started < seconds(1)) std::this_thread::sleep_for(seconds(1));
        break;
    }
    // Ends the loop for a server that keeps answering "waiting" or "try later" after the note
    // should be gone. It uses the wall clock because expires_at is a wall-clock time.
    if (std::time(nullptr) > expires_at + 120)
      return failure(Exit::odd_answer, "the note server still has not said what became of the note after its lifetime");
  }
}

// Runs the whole job in an order that matters: password line, secret, password prompt, sealing,
// storing, printing, waiting. Nothing is sent until the inputs have passed their checks, and the
// link is printed only after the server has accepted the note.
Outcome<Exit> send(const Args& args) {
  Secrets secrets;
  if (args.password_stdin) {
    auto password = read_password_line();
    if (!password) return std::unexpected(password.error());
    secrets.password = std::move(*password);
  }
  auto text = read_secret(args);
  if (!text) return std::unexpected(text.error());
  secrets.text = std::move(*text);
  // Asked only after the secret was read and accepted, so a bad secret ends the run before any
  // prompt.
  if (args.password) {
    auto password = ask_password();
    if (!password) return std::unexpected(password.error());
    secrets.password = std::move(*password);
  }
  if (!tools::is_utf8(secrets.password)) return failure(Exit::not_utf8, "the password is not UTF-8 text");

  // The password is passed even when none was asked for; it is then an empty string, which
  // seal_note takes as no password.
  auto sealed = seal_note(secrets.text, secrets.password);
  if (!sealed) return failure(Exit::input, "sealing failed: OpenSSL could not do its part");
  // ordered_json keeps members in the order given, so "blob" comes before "ttlSeconds" in the
  // body.
  std::string body = nlohmann::ordered_json{{"blob", std::move(sealed->blob)}, {"ttlSeconds", args.ttl}}.dump();
  std::time_t expires_at = std::time(nullptr) + args.ttl;  // the server starts the clock a little later
  auto created = create_note(args.server, body, args.timeout_ms);
  if (!created) return std::unexpected(created.error());
  // Checked before anything is printed, and the last line of this function relies on it when it
  // dereferences the receipt.
  if (args.wait && !created->receipt)
    return failure(Exit::odd_answer, "the note was made, but the server gave no receipt to wait on");

  // The key goes after "#", the fragment, which browsers do not send to the server. A password
  // note has no key text, so its link ends with the id.
  std::string link = args.server + "/n/" + created->id + (sealed->key ? "#" + *sealed->key : "");
  std::string out = args.json ? nlohmann::ordered_json{{"link", link},
                                                       {"id", created->id},
                                                       {"receipt", created->receipt ? nlohmann::ordered_json(*created->receipt)
                                                                                    : nlohmann::ordered_json(nullptr)},
                                                       {"expiresAt", utc_text(expires_at)}}
                                                    .dump() +
                                    "\n"
                              : link + "\n";
  // link and out hold the key text by now, so this copy can go. Those two are wiped only after
  // write_out has flushed them.
  if (sealed->key) OPENSSL_cleanse(sealed->key->data(), sealed->key->size());
  bool written = write_out(out);
  OPENSSL_cleanse(out.data(), out.size());
  OPENSSL_cleanse(link.data(), link.size());
  if (!written) {
    // A note whose link nobody got is a secret left lying on the server: take it back.
    int why = errno;
    // errno is saved first because burn_note's own calls can change it. Without a receipt the &&
    // stops before burn_note, and the message says the note expires unread.
    bool burned = created->receipt && burn_note(args.server, created->id, *created->receipt, args.timeout_ms);
    return failure(Exit::output, std::string("cannot write the link to standard output (") + std::strerror(why) + "); " +
                                     (burned ? "the note was burned" : "the note could not be burned and expires unread"));
  }
  if (!args.wait) return Exit::ok;
  return wait_for_the_note(args, created->id, *created->receipt, expires_at);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output is a write error to report, not a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr, "hushlet-send: %s\n", args.error().message.c_str());
    return static_cast<int>(args.error().exit);
  }
  if (args->help) {
    std::string help = kHelp;
    help.replace(help.find("@SERVER@"), 8, HUSHLET_NOTE_SERVER);
    return write_out(help) ? 0 : static_cast<int>(Exit::output);
  }
  // Set up only after the arguments are accepted, so --help and usage errors do not touch libcurl.
  // The cleanup waits until send has returned and its transfers are over.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto result = send(*args);
  curl_global_cleanup();
  if (!result) {
    std::fprintf(stderr, "hushlet-send: %s\n", result.error().message.c_str());
    return static_cast<int>(result.error().exit);
  }
  // An expired or burned note arrives here as a value, not a failure: wait_for_the_note has
  // already printed its line, and only the status is left to give.
  return static_cast<int>(*result);
}
