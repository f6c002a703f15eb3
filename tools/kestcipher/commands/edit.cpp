// SPDX-License-Identifier: Apache-2.0
// kestcipher edit FILE: the secrets of an INI file changed in an editor, their plaintext never
// on a disk. FILE is read as set reads it (readIniFile: locked, checked to be the file named);
// each cipher-text value that decrypts to text under --key becomes {kest-secret:PLAINTEXT} in a
// view of FILE, every other byte as it is, and one that does not stays as
// {kest-cipher:CIPHER} or {kest-cipher(KEY):CIPHER} when another key of the installation reads
// it. The view lives in a directory of its own on a memory file system (MemoryDir), the editor
// runs there with the options that keep the editors it knows off the disk, and when it exits 0
// with a change the view is turned back: a secret whose plaintext is one FILE held keeps that
// cipher text byte for byte, any other is encrypted under --key and decrypted back, and the file
// is replaced through rewriteIniFile, which refuses when FILE changed since it was read.
//
// Single-threaded. Wipes: the view (in memory and on the memory file system, on every way out:
// the directory's destructor, also on SIGINT, SIGTERM and SIGHUP, which end the editor), every
// plaintext (Secret), FILE's old and new text (WipeOnExit), and every passphrase (key.h); the
// stack once the values are decrypted and once they are encrypted (kest::scrubStack).
#include <installation_facts.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string_view>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "common/deferred_signals.h"
#include "common/json_text.h"
#include "common/printable.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "hooks/test_hooks.h"
#include "ini/ini_file.h"
#include "ini/ini_scan.h"
#include "ini/ini_tree.h"
#include "io/memory_dir.h"
#include "io/program_path.h"
#include "keys/key_resolution.h"
#include "stack_scrub.h"
#include "values/value_lines.h"

namespace kestcipher {

namespace {

constexpr std::string_view kMark = "{kest-";
constexpr std::string_view kSecretMark = "{kest-secret:";
constexpr std::string_view kCipherMark = "{kest-cipher";

struct EditOptions {
  std::string file;
  KeyOptions keys;  // --key, --root
  bool allowDefaultKey = false;
  bool json = false;
  bool quiet = false;
};

// A secret of FILE: its plaintext and the cipher text that held it.
struct Known {
  Secret plaintext;
  std::string cipherText;
};

// A view refused: the line at fault and why.
struct ViewRefusal {
  std::size_t line = 0;
  std::string what;
};

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

std::string at(const IniEntry& e) {
  return "line " + std::to_string(e.line) + ": [" + printableName(shownSection(e)) + "] " +
         printableName(e.key);
}

// FILE's text as the view shows it (into view), the secrets it decrypted (into known).
void buildView(const std::string& text, const Key& key, const std::vector<Key>& others,
               std::string& view, std::vector<Known>& known, std::size_t& undecrypted) {
  const IniScan scan = scanIni(text);
  // What the decryptions left on the stack goes before the editor runs.
  const kest::StackScrubOnExit scrub;
  std::size_t pos = 0;
  for (const IniEntry& e : scan.entries) {
    const std::string_view value = entryValue(text, e);
    if (startsWith(value, kMark)) {
      throw ToolError(at(e) + ": the value begins with " + std::string(kMark) +
                      ", which the view keeps for its markers; edit cannot show this file");
    }
    if (!kest::isWrittenCipherText(value)) continue;
    const std::string cipherText(value);
    Secret plaintext;
    view.append(text, pos, e.valueOffset - pos);
    pos = e.valueOffset + e.valueLength;
    if (key.decryptToText(cipherText, plaintext) &&
        plaintext.str().find_first_of("\r\n") == std::string::npos) {
      view += kSecretMark;
      view += plaintext.str();
      view += '}';
      known.push_back({std::move(plaintext), cipherText});
      continue;
    }
    ++undecrypted;
    view += kCipherMark;
    Secret other;
    for (const Key& k : others) {
      if (k.decryptToText(cipherText, other)) {
        view += "(" + k.name() + ")";
        break;
      }
    }
    view += ':' + cipherText + '}';
  }
  view.append(text, pos, std::string::npos);
}

struct Turned {
  std::string text;  // FILE as it will be
  std::size_t kept = 0, encrypted = 0;
};

// The view turned back into FILE's text, or a refusal of the line at fault.
std::optional<ViewRefusal> turnBack(const std::string& view, const Key& key,
                                    const std::vector<Known>& known, Turned& out) {
  const IniScan scan = scanIni(view);
  const kest::StackScrubOnExit scrub;
  std::set<std::size_t> marked;
  std::size_t pos = 0;
  for (const IniEntry& e : scan.entries) {
    const std::string_view value = entryValue(view, e);
    if (!startsWith(value, kMark)) {
      for (const Known& k : known) {
        if (!value.empty() && value == k.plaintext.str()) {
          return ViewRefusal{e.line, at(e) +
                                         ": holds a secret's plaintext without its marker; "
                                         "write it as {kest-secret:...} to keep it encrypted"};
        }
      }
      continue;
    }
    if (e.unclosedHeader) {
      return ViewRefusal{e.line, at(e) + ": a marked value in a section whose header has no ']'"};
    }
    if (value.back() != '}') {
      return ViewRefusal{e.line, at(e) + ": a broken marker (no closing '}')"};
    }
    std::string cipherText;
    if (startsWith(value, kSecretMark)) {
      const std::string_view plaintext =
          value.substr(kSecretMark.size(), value.size() - kSecretMark.size() - 1);
      if (plaintext.empty()) return ViewRefusal{e.line, at(e) + ": an empty secret"};
      for (const Known& k : known) {
        if (k.plaintext.str() == plaintext) {
          cipherText = k.cipherText;
          ++out.kept;
          break;
        }
      }
      if (cipherText.empty()) {
        cipherText = key.encrypt(plaintext);
        Secret back;
        if (cipherText.empty() || !key.decryptToText(cipherText, back) || back.str() != plaintext) {
          return ViewRefusal{e.line, at(e) +
                                         ": the value does not encrypt and decrypt back under "
                                         "--key " +
                                         key.name() + " (a trailing zero byte, or not text)"};
        }
        ++out.encrypted;
      }
    } else if (startsWith(value, kCipherMark)) {
      std::string_view rest =
          value.substr(kCipherMark.size(), value.size() - kCipherMark.size() - 1);
      if (startsWith(rest, "(")) {
        const auto close = rest.find(')');
        if (close == std::string_view::npos) {
          return ViewRefusal{e.line, at(e) + ": a broken marker (no ')' after the key's name)"};
        }
        rest.remove_prefix(close + 1);
      }
      if (!startsWith(rest, ":") || !kest::isWrittenCipherText(rest.substr(1))) {
        return ViewRefusal{e.line,
                           at(e) + ": a broken marker ({kest-cipher:...} holds no cipher text)"};
      }
      cipherText = std::string(rest.substr(1));
    } else {
      return ViewRefusal{e.line, at(e) +
                                     ": a broken marker (neither {kest-secret:...} nor "
                                     "{kest-cipher:...})"};
    }
    marked.insert(e.line);
    out.text.append(view, pos, e.valueOffset - pos);
    out.text += cipherText;
    pos = e.valueOffset + e.valueLength;
  }
  out.text.append(view, pos, std::string::npos);
  // A marker the scanner did not find as a whole value: in a header, a comment, a line without
  // '=' (a broken one).
  std::size_t line = 1;
  std::size_t begin = 0;
  const std::string_view v(view.data(), scan.end);
  while (begin <= v.size()) {
    std::size_t end = v.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) end = v.size();
    const std::string_view text = v.substr(begin, end - begin);
    if (text.find(kMark) != std::string_view::npos && marked.count(line) == 0) {
      return ViewRefusal{
          line, "line " + std::to_string(line) + ": a marker outside a value, or a broken one"};
    }
    if (end == v.size()) break;
    begin = end + (v.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    ++line;
  }
  if (scan.endsInOpenHeader) {
    return ViewRefusal{line, "line " + std::to_string(line) + ": ends in an open '[' header"};
  }
  return std::nullopt;
}

// The editor's command line: $VISUAL, else $EDITOR, else vi, split at blanks, with the options
// that keep the editors known here off the disk, and the view's name. The editor is told by the
// program its first word runs (through PATH and its links), not by that word: vi or editor may
// lead to vim, nvi or busybox, and nvi refuses vim's options. known says whether it is one known
// here; program is what the first word runs ("" when it is not found).
std::vector<std::string> editorCommand(const std::string& viewName, bool& known,
                                       std::string& program) {
  const char* chosen = std::getenv("VISUAL");
  if (chosen == nullptr || *chosen == '\0') chosen = std::getenv("EDITOR");
  const std::string line = chosen != nullptr && *chosen != '\0' ? chosen : "vi";
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t b = line.find_first_not_of(" \t", i);
    if (b == std::string::npos) break;
    const std::size_t e = std::min(line.find_first_of(" \t", b), line.size());
    words.push_back(line.substr(b, e - b));
    i = e;
  }
  if (words.empty()) words.emplace_back("vi");
  program = programPath(words[0]);
  const std::string& named = program.empty() ? words[0] : program;
  const std::string base = named.substr(named.find_last_of('/') + 1);
  std::vector<std::string> extra;
  known = true;
  if (base == "vim" || base == "view" || base == "rvim" || base == "nvim" ||
      startsWith(base, "vim.")) {
    // No swap file, no viminfo/shada (history, registers, marks), no backup or undo file: set
    // before the vimrc and again after it (-c), so that a vimrc cannot turn them back on.
    extra = {"-n",
             "-i",
             "NONE",
             "--cmd",
             "set nobackup nowritebackup noundofile",
             "-c",
             "set nobackup nowritebackup noundofile noswapfile viminfo="};
  } else if (base == "nano" || base == "rnano") {
    // Restricted: no history or position log, no backup, no file but the view; no rc file that
    // would turn them on.
    extra = {"--restricted", "--ignorercfiles"};
  } else if (startsWith(base, "emacs")) {
    extra = {"-nw", "-Q", "--eval",
             "(setq make-backup-files nil backup-inhibited t auto-save-default nil "
             "create-lockfiles nil auto-save-list-file-prefix nil)"};
  } else {
    known = false;
  }
  words.insert(words.begin() + 1, extra.begin(), extra.end());
  words.push_back(viewName);
  return words;
}

volatile sig_atomic_t g_sentInterrupt = 0;

// SIGINT and SIGQUIT typed at the terminal while the editor runs are the editor's (emacs reads
// C-g so; vim and nano take ^C as a key): the terminal sends them to this process as well, which
// passes them over. A SIGINT sent to this process (kill) ends the edit as SIGTERM does.
void onInterrupt(int signal, siginfo_t* info, void* /*context*/) {
  if (signal == SIGINT && info != nullptr && info->si_code != SI_KERNEL) g_sentInterrupt = 1;
}

class TypedInterruptsToEditor {
 public:
  TypedInterruptsToEditor() {
    g_sentInterrupt = 0;
    struct sigaction act {};
    act.sa_sigaction = onInterrupt;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&act.sa_mask);
    (void)::sigaction(SIGINT, &act, &oldInt_);
    (void)::sigaction(SIGQUIT, &act, &oldQuit_);
  }
  ~TypedInterruptsToEditor() {
    (void)::sigaction(SIGINT, &oldInt_, nullptr);
    (void)::sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  TypedInterruptsToEditor(const TypedInterruptsToEditor&) = delete;
  TypedInterruptsToEditor& operator=(const TypedInterruptsToEditor&) = delete;

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldQuit_ {};
};

// Runs the editor in dir; its exit status (-1 for a signal that ended it). A signal sent to this
// process (SIGINT, SIGTERM, SIGHUP) ends the editor (SIGTERM, then SIGKILL after 2 s) and throws
// SignalledError.
int runEditor(const std::vector<std::string>& command, const MemoryDir& dir) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& w : command) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  const TypedInterruptsToEditor typed;
  const pid_t child = ::fork();
  if (child < 0) throw ToolError("cannot start the editor: " + lastError());
  if (child == 0) {
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) (void)::signal(s, SIG_DFL);
    if (::fchdir(dir.fd()) != 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    (void)std::fprintf(stderr, "kestcipher: cannot run the editor %s: %s\n", argv[0],
                       std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  long waitedMs = 0;
  bool terminated = false;
  for (;;) {
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (r < 0 && errno != EINTR) throw ToolError("cannot wait for the editor: " + lastError());
    if (DeferredSignals::received() != 0 || g_sentInterrupt != 0) {
      if (!terminated) (void)::kill(child, SIGTERM);
      terminated = true;
      if (waitedMs > 2000) (void)::kill(child, SIGKILL);
      waitedMs += 20;
    }
    const struct timespec pause { 0, 20L * 1000 * 1000 };
    (void)::nanosleep(&pause, nullptr);
  }
  const std::string where = "while the editor ran; the view is wiped and the file left as it was";
  throwIfSignalled(where);
  if (g_sentInterrupt != 0) throw SignalledError(SIGINT, "interrupted by SIGINT " + where);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// At a terminal: whether the operator wants the editor again.
bool offerAgain() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return false;
  std::cerr << "kestcipher: edit again? [Y/n] " << std::flush;
  std::string answer;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') answer += c;
  return answer.empty() || answer[0] == 'y' || answer[0] == 'Y';
}

std::string viewNameOf(const std::string& file) {
  std::string name = file.substr(file.find_last_of('/') + 1);
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') ||
                        (name[0] >= '0' && name[0] <= '9'))) {
    name = "view" + name;
  }
  return name;
}

void report(const EditOptions& o, const Key& key, bool written, const Turned& t) {
  if (o.json) {
    std::cout << "{\"schema_version\": " << kJsonSchemaVersion
              << ", \"file\": " << jsonString(o.file)
              << ", \"written\": " << (written ? "true" : "false")
              << ", \"encrypted\": " << t.encrypted << ", \"kept\": " << t.kept
              << ", \"under\": " << jsonString(key.name()) << "}\n";
  } else if (!o.quiet) {
    if (written) {
      std::cout << printableName(o.file) << ": written; " << t.encrypted
                << " secret(s) encrypted under " << key.name() << ", " << t.kept
                << " kept as they were\n";
    } else {
      std::cout << printableName(o.file) << ": no change; nothing written\n";
    }
  }
}

int runEdit(const EditOptions& o) {
  if (o.keys.keys[0].passphrase.file == "-") {
    throw UsageError(
        "--passphrase-file -: standard input is the editor's; give the passphrase in a file or "
        "with --passphrase-fd");
  }
  o.keys.check(o.allowDefaultKey);
  const std::string root = o.keys.root();
  const ValueRun run = startValueRun(ValueIo(), root);
  const Key key = resolveKey(o.keys.choice(0), run.root, o.allowDefaultKey);
  std::vector<Key> others;
  if (!run.root.empty()) {
    try {
      for (Key& k : installationKeys(run.root, "edit", nullptr)) {
        if (!k.sameAs(key)) others.push_back(std::move(k));
      }
    } catch (const ToolError&) {
      // No hints then: a value that does not decrypt is shown without the key it may be under.
    }
  }
  const auto own = installationFileIds(root);
  const auto fileFailure = [&](const std::exception& e) {
    return ToolError(printableName(o.file) + ": left unchanged: " + e.what());
  };

  // Held from here: a signal ends the editor and is acted on once the view is wiped.
  DeferredSignals signals;
  std::string text;
  WipeOnExit wipeText(text);
  try {
    readIniFile(o.file, own, o.quiet, text);
    // A JSON, YAML or binary file would come back broken.
    const std::string why = notIniReason(text);
    if (!why.empty()) throw IniFileFailure("not an INI file as the library reads it: " + why);
  } catch (const InstallationFile&) {
    throw ToolError(printableName(o.file) +
                    ": the installation's own file: rekey writes its values, edit does not");
  } catch (const IniFileFailure& e) {
    throw fileFailure(e);
  }
  std::string view;
  WipeOnExit wipeView(view);
  std::vector<Known> known;
  std::size_t undecrypted = 0;
  buildView(text, key, others, view, known, undecrypted);

  MemoryDir dir = MemoryDir::create();
  const std::string name = viewNameOf(o.file);
  dir.writeFile(name, view);
  bool knownEditor = true;
  std::string program;
  const std::vector<std::string> command = editorCommand(name, knownEditor, program);
  if (!o.quiet) {
    std::cerr << "kestcipher: editing " << printableName(o.file) << " in " << dir.path() << "/"
              << name << " (memory only); " << known.size() << " secret(s) as {kest-secret:...}";
    if (undecrypted > 0)
      std::cerr << ", " << undecrypted << " not under --key as {kest-cipher:...}";
    std::cerr << "\n";
    if (!knownEditor) {
      std::cerr << "kestcipher: " << printableName(command[0]);
      const auto baseOf = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
      if (!program.empty() && baseOf(program) != baseOf(command[0])) {
        std::cerr << " (" << printableName(program) << ")";
      }
      std::cerr << " is not an editor edit knows (vim, nvim, nano, emacs): it may write swap, "
                   "backup or history files of its own outside the view's directory\n";
    }
  }
  std::string edited;
  WipeOnExit wipeEdited(edited);
  Turned turned;
  WipeOnExit wipeTurned(turned.text);
  for (;;) {
    const int status = runEditor(command, dir);
    if (status != 0) {
      throw ToolError("the editor " + printableName(command[0]) +
                      (status < 0 ? " was ended by a signal"
                                  : " exited with status " + std::to_string(status)) +
                      "; " + printableName(o.file) + " is left as it was");
    }
    dir.readFile(name, edited);
    if (edited == view) {
      report(o, key, false, turned);
      return kExitOk;
    }
    turned = Turned{};
    const std::optional<ViewRefusal> refused = turnBack(edited, key, known, turned);
    if (!refused) break;
    std::cerr << "kestcipher: " << dir.path() << "/" << name << ": " << refused->what << "\n";
    if (!offerAgain()) {
      throw ToolError("the view is refused; " + printableName(o.file) + " is left as it was");
    }
  }
  if (turned.text == text) {
    report(o, key, false, turned);
    return kExitOk;
  }
  throwIfSignalled("before " + printableName(o.file) + " was written; it is left as it was");
  std::string unflushed;
  try {
    rewriteIniFile(o.file, own, false, o.quiet, unflushed,
                   [&](const std::string& now) -> std::optional<std::string> {
                     // FILE is locked and read; from here a signal is held until it is written.
                     interruptionPoint("edit-write");
                     if (now != text) {
                       throw IniFileFailure(
                           "it changed since edit read it (the other writer's change is kept); "
                           "run edit again");
                     }
                     return turned.text;
                   });
  } catch (const InstallationFile&) {
    throw ToolError(printableName(o.file) + ": the installation's own file");
  } catch (const IniFileFailure& e) {
    throw fileFailure(e);
  }
  (void)dir.wipe();
  if (!unflushed.empty()) {
    throw ToolError(printableName(o.file) + ": written and in place, but " + unflushed +
                    ": a power loss may undo it");
  }
  // Written: as a rekey after its commit, a signal that arrived meanwhile is said and the run
  // ends as it did, not by the signal (the handlers stay until exit).
  signals.keepUntilExit();
  report(o, key, true, turned);
  if (DeferredSignals::received() != 0) {
    std::cerr << "kestcipher: " << printableName(o.file)
              << ": a signal arrived while it was written; the edit was finished\n";
  }
  return kExitOk;
}

// A signal ends the run by that signal once the view is wiped (the directory's destructor ran
// on the way out of runEdit) and it has said so.
int runEditCommand(const EditOptions& o) {
  try {
    return runEdit(o);
  } catch (const SignalledError& e) {
    std::cerr << "kestcipher: " << printableName(o.file) << ": " << e.what() << "\n";
    DeferredSignals::endBy(e.signal());
  }
}

}  // namespace

void setupEditCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<EditOptions>();
  auto* cmd = app.add_subcommand(
      "edit",
      "change the secrets of the INI file FILE in an editor, on a plaintext view kept in memory "
      "only");
  cmd->add_option("FILE", o->file, "the INI file (every byte the editor leaves stays)")
      ->type_name("FILE")
      ->required();
  KeyOptionsExtras extras;
  extras.stdinIsData = true;  // standard input is the editor's
  addKeyOptions(cmd, o->keys, {{"--key", KeyUse::kEncrypt, "dynamic"}}, extras);
  addAllowDefaultKeyOption(cmd, o->allowDefaultKey);
  cmd->add_flag("--json", o->json, "one JSON object on standard output instead of the line");
  addLockWaitOption(cmd);
  addQuietOption(cmd, o->quiet);
  cmd->footer(
      examplesHelp({{"kestcipher edit /etc/app/app.cfg --root /etc/app/kest",
                     "the file's secrets decrypted under the dynamic key, in $VISUAL or $EDITOR"},
                    {"kestcipher edit /etc/app/app.cfg --key passphrase",
                     "under a passphrase typed at the terminal"}}) +
      "\n\n" +
      commandExitHelp(
          {{kExitOk, "FILE is written, or the view was left unchanged (nothing written)"},
           {kExitFailure,
            "refused or failed, named on standard error (no memory file system, the editor failed, "
            "a broken view, FILE a link, not a regular file, the installation's own, changed "
            "meanwhile); FILE is left as it was unless the line says so"},
           {kExitUsage,
            "the command line is wrong (one line names the option), or no installation root is "
            "given"}}));
  cmd->callback([o, &status] { status = finishReport(runEditCommand(*o)); });
}

}  // namespace kestcipher
