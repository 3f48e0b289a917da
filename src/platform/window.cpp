/*
 * Connects the application's commands and events to a web page shown by a toolkit loaded from a
 * shared module at run time. A page message reaches Impl::deliver, which tries it as a held-event
 * receipt, then as a probe report, and then parses it as a call for the attached application.
 * Replies, channel data and events go back as generated scripts through run_script. A probe read
 * from the environment can drive the same route, each step starting the next once its outcome is
 * known. Set the menu and default icon before create_windows, which copies both into the window's
 * specification.
 */
#include "platform/window.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/process/process.h"
#include "core/tasks.h"

namespace tq::shell {

namespace fs = std::filesystem;

// ----- The bridge's formats ----------------------------------------------------------------------

bool is_app_origin(std::string_view uri) { return uri.starts_with(kAppOrigin); }

// Fills id_out as soon as the call id is known, before the remaining checks, so a caller can still
// answer a message that fails later. For {"id":7} the missing command is an error, yet *id_out is
// 7; {"id":-1} fails earlier and leaves *id_out untouched.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::optional<std::uint64_t>* id_out) {
  json::Value v = TQ_TRY(json::parse(text));
  if (!v.is_object()) return fail("bridge message is not an object");
  auto id = v.find("id");
  if (id == v.end() || !id->is_number_unsigned()) return fail("bridge message has no call id");
  BridgeMessage m;
  m.id = id->get<std::uint64_t>();
  if (id_out) *id_out = m.id;
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return fail("bridge message has no command name");
  m.cmd = cmd->get<std::string>();
  auto args = v.find("args");
  // Absent and null arguments both leave m.args as BridgeMessage initialises it; any other value
  // that is not an object is refused.
  if (args != v.end() && !args->is_null()) {
    if (!args->is_object()) return fail("bridge message arguments are not an object");
    m.args = *args;
  }
  return m;
}

// `window.__tq` is missing only before our bridge script has run; nothing is waiting then.
std::string reply_script(std::uint64_t call_id, bool ok, std::string_view json_text) {
  // json_text goes in as a JavaScript expression, without quoting, so it must already be
  // serialised JSON. Call 7 with the value [1] becomes window.__tq&&window.__tq.reply(7,true,[1]);
  return fmt::format("window.__tq&&window.__tq.reply({},{},{});", call_id, ok ? "true" : "false", json_text);
}

std::string channel_script(std::uint64_t channel_id, std::uint64_t index, std::string_view json_text) {
  return fmt::format("window.__tq&&window.__tq.channel({},{},{});", channel_id, index, json_text);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The event name is plain text and is serialised here into a quoted literal, while the payload
  // is JSON already and is inserted as it stands.
  return fmt::format("window.__tq&&window.__tq.event({},{});",
                     json::write(json::Value(std::string(event))), payload_json);
}

std::string held_event_script(std::uint64_t key, std::string_view event, std::string_view payload_json) {
  // The && chain posts the receipt when held returns a truthy value, which is how the page says it
  // took the event. For key 3 the posted string is {"tq_taken":3}, the form Impl::held_taken looks
  // for; the doubled braces are the formatter's escape for literal ones.
  return fmt::format(
      "window.__tq&&window.__tq.held&&window.__tq.held({},{},{})&&"
      "window.webkit.messageHandlers.tq.postMessage('{{\"tq_taken\":{}}}');",
      key, json::write(json::Value(std::string(event))), payload_json, key);
}

namespace {
// Starting from an explicit array makes an empty list serialise as {"paths":[]} instead of leaving
// the member null.
std::string drop_payload(const std::vector<std::string>& paths) {
  json::Value payload = json::Value::object();
  payload["paths"] = json::Value::array();
  for (const auto& p : paths) payload["paths"].push_back(p);
  return json::write(payload);
}
}  // namespace

std::string file_drop_script(const std::vector<std::string>& paths) {
  return event_script("file-drop", drop_payload(paths));
}

// The first attempt runs at once and later ones from 50 ms timers, until event returns a truthy
// value or the patience is used up. The script itself has finished after the first attempt, so its
// completion does not tell whether a listener took the drop.
std::string probe_drop_script(const std::vector<std::string>& paths, std::chrono::milliseconds patience) {
  // A view listens for drops from an effect that runs after its first paint, so a probe that saw
  // the page's text can be earlier than the listener: hand the drop over once someone listens.
  return fmt::format(
      "(function(){{var p={},t=Date.now();(function f(){{"
      "if(window.__tq&&window.__tq.event(\"file-drop\",p))return;"
      "if(Date.now()-t<{})setTimeout(f,50);}})();}})();",
      drop_payload(paths), patience.count());
}

// The comparison is case-sensitive and wants something after the scheme: "mailto:a" passes, a bare
// "mailto:" and any file: address do not.
bool may_hand_to_opener(std::string_view uri) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

// Accepts either one bridge message, which becomes a single step, or a non-empty array of steps,
// which also sets sequence. The whole text is checked before anything runs, so a mistake in step 5
// keeps step 1 from running too.
Result<Probe> parse_probe(std::string_view text) {
  json::Value v = TQ_TRY(json::parse(text));
  Probe probe;
  if (v.is_object()) {
    ProbeStep step;
    std::optional<std::uint64_t> id;
    // Success guarantees that id is set, which the dereference below relies on. The text is kept
    // whole because the step is later posted through the page as a message.
    TQ_TRY(parse_bridge_message(text, &id));
    step.call_id = *id;
    step.message = std::string(text);
    probe.steps.push_back(std::move(step));
    return probe;
  }
  if (!v.is_array() || v.empty()) return fail("the probe is neither a bridge message nor a list of steps");
  probe.sequence = true;
  std::size_t n = 0;
  for (const auto& item : v) {
    // Counted from one for the error texts, so the first item is reported as "probe step 1".
    ++n;
    const auto bad = [n](std::string_view why) { return fail(fmt::format("probe step {} {}", n, why)); };
    if (!item.is_object()) return bad("is not an object");
    ProbeStep step;
    const auto text_of = [&item](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // The order of these tests decides when an item has several keys: one with both "cmd" and
    // "click" is a call, and its "click" is ignored.
    if (item.contains("cmd")) {
      // Written back to text because both parse_bridge_message and the later post from the page
      // take the message as a string.
      step.message = json::write(item);
      std::optional<std::uint64_t> id;
      auto message = parse_bridge_message(step.message, &id);
      if (!message) return fail(fmt::format("probe step {}: {}", n, message.error()));
      step.call_id = message->id;
    } else if (item.contains("wait_event")) {
      step.kind = ProbeStep::Kind::wait_event;
      auto event = text_of("wait_event");
      if (!event || event->empty()) return bad("names no event");
      step.event = std::move(*event);
      step.contains = text_of("contains").value_or("");
    } else if (item.contains("show") || item.contains("reload")) {
      step.kind = item.contains("show") ? ProbeStep::Kind::show : ProbeStep::Kind::reload;
      if (step.kind == ProbeStep::Kind::show) {
        auto hash = text_of("show");
        if (!hash || !hash->starts_with('#')) return bad("shows no location hash");
        step.hash = std::move(*hash);
      }
      // Optional for show and reload: the pause run_step makes after the script has run and before
      // it starts the next step.
      if (auto settle = item.find("settle_ms"); settle != item.end()) {
        if (!settle->is_number_unsigned()) return bad("has a settle time that is not a count of milliseconds");
        step.settle_ms = settle->get<std::uint64_t>();
      }
    } else if (item.contains("drop")) {
      step.kind = ProbeStep::Kind::drop;
      const json::Value& paths = *item.find("drop");
      if (!paths.is_array() || paths.empty()) return bad("drops no files");
      for (const auto& p : paths) {
        // A real drop hands over absolute paths; the views rely on that.
        if (!p.is_string() || !fs::path(p.get<std::string>()).is_absolute()) {
          return bad("drops a path that is not absolute");
        }
        step.paths.push_back(p.get<std::string>());
      }
    } else if (item.contains("snapshot")) {
      step.kind = ProbeStep::Kind::snapshot;
      auto path = text_of("snapshot");
      if (!path || path->empty()) return bad("saves its snapshot nowhere");
      step.path = std::move(*path);
    } else {
      // The page steps.
      struct Form {
        const char* key;
        ProbeStep::Kind kind;
        const char* missing;
      };
      // Each form pairs the key that selects a step with the complaint for an unusable target. The
      // first key found in this order wins, so an item with "click" and "wait_text" clicks.
      static constexpr Form forms[] = {
          {"click", ProbeStep::Kind::click, "clicks no button"},
          {"select", ProbeStep::Kind::select, "names no select"},
          {"fill", ProbeStep::Kind::fill, "names no field to fill"},
          {"key", ProbeStep::Kind::key, "presses no key"},
          {"wait_text", ProbeStep::Kind::wait_text, "waits for no text"},
          {"inside", ProbeStep::Kind::inside, "names no elements to measure"},
      };
      const Form* form = nullptr;
      for (const auto& f : forms) {
        if (item.contains(f.key)) {
          form = &f;
          break;
        }
      }
      if (!form) return bad("is no step the probe knows");
      step.kind = form->kind;
      auto target = text_of(form->key);
      if (!target || target->empty()) return bad(form->missing);
      step.target = std::move(*target);
      // Select, fill and key need a second string besides their target; the other page steps are
      // complete with the target alone.
      switch (step.kind) {
        case ProbeStep::Kind::select: {
          auto value = text_of("value");
          if (!value) return bad("picks no option");
          step.value = std::move(*value);
          break;
        }
        case ProbeStep::Kind::fill: {
          auto value = text_of("text");
          if (!value) return bad("has no text to type");
          step.value = std::move(*value);
          break;
        }
        // For {"key":"Enter","in":"Search"} the step ends with value "Enter" and target "Search",
        // because the page script looks up the control by target for select, fill and key alike.
        case ProbeStep::Kind::key: {
          // The key is what the step names; the control it goes to is "in".
          step.value = std::move(step.target);
          auto in = text_of("in");
          if (!in || in->empty()) return bad("presses its key in no control");
          step.target = std::move(*in);
          break;
        }
        default:
          break;
      }
      // Narrows the search in the page to the first element whose aria-label equals this text. It
      // is read for page steps; the other kinds ignore it.
      if (item.contains("within")) {
        auto within = text_of("within");
        if (!within || within->empty()) return bad("names a container that is no aria-label");
        step.within = std::move(*within);
      }
      // How long the page script goes on retrying an attempt that does not succeed yet; the
      // attempt itself is repeated every 100 ms.
      if (auto timeout = item.find("timeout_ms"); timeout != item.end()) {
        if (!timeout->is_number_unsigned()) return bad("has a timeout that is not a count of milliseconds");
        step.timeout_ms = timeout->get<std::uint64_t>();
      }
    }
    probe.steps.push_back(std::move(step));
  }
  return probe;
}

namespace {

// Finds, waits and acts in the page; reports once through the message handler. Kept to what the
// views need: labels tied to their controls, buttons named by text or aria-label.
constexpr std::string_view kPageStepScript = R"JS((() => {
const step = @STEP@;
const report = (ok, detail) => window.webkit.messageHandlers.tq.postMessage(
    JSON.stringify({ tq_probe: step.number, ok, detail }));
const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
const scope = () => {
  // The document itself has no text content; its body has.
  if (!step.within) return document.body;
  for (const e of document.querySelectorAll('[aria-label]')) {
    if (e.getAttribute('aria-label') === step.within) return e;
  }
  return null;
};
const control = (root, name) => {
  for (const l of root.querySelectorAll('label')) {
    if (norm(l.textContent) === name && l.control) return l.control;
  }
  for (const e of root.querySelectorAll('input, select, textarea')) {
    if (e.getAttribute('aria-label') === name) return e;
  }
  return null;
};
// A React-controlled field hears only what goes through the element's own value setter.
const setValue = (el, value) => {
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
};
const attempt = () => {
  const root = scope();
  if (!root) return `nothing is labelled "${step.within}"`;
  const where = step.within ? ` within "${step.within}"` : '';
  if (step.kind === 'wait_text') {
    return norm(root.textContent).includes(norm(step.target)) || `the page does not show "${step.target}"${where}`;
  }
  if (step.kind === 'inside') {
    // Every element the selector finds is drawn within its table cell (or its parent): nothing
    // runs over what stands beside it.
    const found = [...root.querySelectorAll(step.target)];
    if (found.length === 0) return `nothing matches "${step.target}"${where}`;
    for (const el of found) {
      const box = el.getBoundingClientRect();
      const cell = (el.closest('td, th') || el.parentElement).getBoundingClientRect();
      if (box.left < cell.left - 0.5 || box.right > cell.right + 0.5 || box.top < cell.top - 0.5 || box.bottom > cell.bottom + 0.5) {
        return `"${norm(el.textContent)}" runs out of its cell${where}`;
      }
    }
    return true;
  }
  if (step.kind === 'click') {
    const buttons = root.querySelectorAll('button, [role="button"], [role="switch"], [role="tab"], a[href]');
    const el = [...buttons].find((b) => b.getAttribute('aria-label') === step.target || norm(b.textContent) === step.target);
    if (!el) return `no button "${step.target}"${where}`;
    if (el.disabled || el.getAttribute('aria-disabled') === 'true') return `the button "${step.target}"${where} is disabled`;
    el.click();
    return true;
  }
  const el = control(root, step.target);
  if (!el) return `no control labelled "${step.target}"${where}`;
  if (el.disabled) return `the control "${step.target}"${where} is disabled`;
  if (step.kind === 'select') {
    const option = [...(el.options || [])].find((o) => o.value === step.value || norm(o.textContent) === step.value);
    if (!option) return `"${step.target}"${where} has no option "${step.value}"`;
    if (option.disabled) return `the option "${step.value}" of "${step.target}"${where} is disabled`;
    if (el.value !== option.value) setValue(el, option.value);
    return true;
  }
  if (step.kind === 'fill') {
    el.focus();
    setValue(el, step.value);
    return true;
  }
  if (step.kind === 'key') {
    el.focus();
    const init = { key: step.value, code: step.value, bubbles: true, cancelable: true };
    el.dispatchEvent(new KeyboardEvent('keydown', init));
    el.dispatchEvent(new KeyboardEvent('keyup', init));
    return true;
  }
  return `unknown step ${step.kind}`;
};
const deadline = Date.now() + step.timeout_ms;
const tick = () => {
  let outcome;
  try {
    outcome = attempt();
  } catch (error) {
    report(false, String(error));
    return;
  }
  if (outcome === true) report(true, '');
  else if (Date.now() >= deadline) report(false, outcome);
  else setTimeout(tick, 100);
};
tick();
})();)JS";

// These strings must equal the ones attempt() in the page script compares step.kind with; a kind
// it does not know is retried until the deadline and then reported as unknown.
std::string_view page_step_kind(ProbeStep::Kind kind) {
  switch (kind) {
    case ProbeStep::Kind::click: return "click";
    case ProbeStep::Kind::select: return "select";
    case ProbeStep::Kind::fill: return "fill";
    case ProbeStep::Kind::key: return "key";
    case ProbeStep::Kind::wait_text: return "wait_text";
    case ProbeStep::Kind::inside: return "inside";
    default: return "";
  }
}

}  // namespace

// number comes back from the page as tq_probe, and probe_report uses it to tell this step's report
// from another's. It counts from one, so the step at index 0 is sent as 1.
std::string probe_page_script(const ProbeStep& step, std::size_t number) {
  json::Value spec = {{"number", number},
                      {"kind", std::string(page_step_kind(step.kind))},
                      {"target", step.target},
                      {"value", step.value},
                      {"within", step.within},
                      {"timeout_ms", step.timeout_ms}};
  std::string script(kPageStepScript);
  constexpr std::string_view slot = "@STEP@";
  // Serialised JSON is a valid object literal, so it can take the placeholder's place directly.
  // The first occurrence is replaced, and the template must contain it: with no match, replace
  // would throw std::out_of_range.
  script.replace(script.find(slot), slot.size(), json::write(spec));
  return script;
}

// Runs on the blocking pool: the opener may take a while, and its outcome is nobody's to report.
void open_external(std::string uri) {
  // The address is moved into the task, which may still be running after open_external has
  // returned.
  tasks::spawn_blocking([uri = std::move(uri)] {
    process::RunOptions opts;
    opts.timeout = std::chrono::seconds(30);
    process::Command cmd("xdg-open");
    cmd.args = {uri};
    // The browser or viewer it starts is the user's and must outlive the opener.
    cmd.detached = true;
    (void)process::run(std::move(cmd), opts);
  });
}

// ----- Finding and loading the module ------------------------------------------------------------

std::vector<fs::path> toolkit_module_candidates(const fs::path& executable) {
  // For /usr/bin/app this gives the module in /usr/bin first and then in
  // /usr/lib/tarnquiver-desktop. load_entry takes the first file that exists, so a module beside
  // the executable wins over an installed one.
  std::vector<fs::path> out;
  const fs::path dir = executable.parent_path();
  out.push_back(dir / kToolkitModule);
  out.push_back(dir.parent_path() / "lib" / "tarnquiver-desktop" / kToolkitModule);
  return out;
}

namespace {

void log_line(const std::string& line) {
  // The text is passed as an argument and not as the format, so percent signs in payloads are
  // printed as they are.
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The module stays loaded for the life of the process: the toolkit's threads and callbacks may
// run until exit, so its handle is never closed.
Result<ToolkitEntry> load_entry(const std::vector<fs::path>& candidates) {
  // A candidate that does not exist is passed over, but the first one that does settles the
  // search: if it cannot be loaded or lacks the entry point, that error is returned and later
  // candidates are not tried.
  for (const auto& path : candidates) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as no file instead of
    // throwing.
    if (!fs::is_regular_file(path, ec)) continue;
    // RTLD_NOW resolves the module's symbols at once, so a missing one is reported here and not in
    // the middle of a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries
    // loaded afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      return fail(fmt::format("cannot load {}: {}", path.string(), why ? why : "unknown error"));
    }
    void* entry = ::dlsym(handle, kToolkitEntry);
    if (!entry) return fail(fmt::format("{} has no entry point {}", path.string(), kToolkitEntry));
    return reinterpret_cast<ToolkitEntry>(entry);
  }
  return fail(fmt::format("no window module {} beside the executable", kToolkitModule));
}

// The page of window "main": every delivery becomes a script the toolkit runs in call order.
class MainPage : public Page {
 public:
  using After = std::function<void(bool ok, std::string json_text)>;

  explicit MainPage(Toolkit* toolkit) : toolkit_(toolkit) {}

  std::string label() const override { return "main"; }
  // Asks for the current address on each call, so the answer changes when the page navigates; with
  // no page the address is empty and the answer is false.
  bool shows_app_origin() const override { return is_app_origin(toolkit_->page_uri()); }

  void reply(std::uint64_t call_id, bool ok, std::string json_text) override {
    std::function<void()> after;
    {
      std::lock_guard lock(mutex_);
      // Moves the watcher out under the lock, so it fires for one reply at most; a second reply
      // with the same id is sent to the page as usual but finds no watcher. The JSON is copied
      // because the script below needs it as well.
      if (probe_id_ && *probe_id_ == call_id && probe_after_) {
        after = [f = std::move(probe_after_), ok, json_text] { f(ok, json_text); };
        probe_after_ = nullptr;
      }
    }
    // The watcher travels as the script's completion, so the probe goes on after the page has been
    // handed this reply. Calling run_script outside the lock lets the completion set a new watch
    // without deadlocking.
    toolkit_->run_script(reply_script(call_id, ok, json_text), std::move(after));
  }

  void channel(std::uint64_t channel_id, std::uint64_t index, std::string json_text) override {
    if (log_channels_.load(std::memory_order_acquire)) {
      log_line(fmt::format("tarnquiver probe: channel {} {} {}", channel_id, index, json_text));
    }
    toolkit_->run_script(channel_script(channel_id, index, json_text), nullptr);
  }

  void log_channels() { log_channels_.store(true, std::memory_order_release); }

  // Replaces any earlier watch. Set it before the call is sent, as run_step does, or a quick reply
  // could pass unnoticed.
  void watch_probe(std::uint64_t id, After after) {
    std::lock_guard lock(mutex_);
    probe_id_ = id;
    probe_after_ = std::move(after);
  }

 private:
  Toolkit* const toolkit_;  // outlives every page: the module is never unloaded
  std::atomic<bool> log_channels_{false};
  std::mutex mutex_;  // guards the probe
  std::optional<std::uint64_t> probe_id_;
  After probe_after_;
};

}  // namespace

struct WindowBackend::Impl {
  // Never destroyed: pages held by late replies and the toolkit's own threads may still reach it
  // while the process ends.
  ~Impl() { (void)toolkit.release(); }

  std::unique_ptr<Toolkit> toolkit;
  std::shared_ptr<MainPage> page;
  // Locked anew for each message; once the application is gone, or before attach, deliver drops
  // what the page sends apart from held-event receipts and probe reports.
  std::weak_ptr<App> app;

  // Copied into the window's specification by create_windows, so a menu set afterwards does not
  // reach a window that already exists.
  std::vector<Submenu> menu;
  MenuHandler menu_handler;
  mutable std::mutex icon_mutex;  // guards default_icon
  std::optional<std::string> default_icon;

  // Set in open from the environment. Its presence also turns on the extra log lines about held
  // events before the first step has started.
  std::optional<std::string> probe_text;
  std::optional<std::string> snapshot_path;
  // The probe's steps; written once on the loop thread before `probing` is set.
  Probe probe;
  std::atomic<bool> probing{false};
  std::mutex probe_mutex;  // guards the three below
  // Events seen since the probe started, as name and payload. Entries are not removed, so
  // event_cursor can be a plain index into the list.
  std::vector<std::pair<std::string, std::string>> probe_events;
  std::size_t event_cursor = 0;  // the first event a wait may still use
  // Index of a wait_event step that found no match yet; run_step sets it and probe_event clears it
  // when the event arrives.
  std::optional<std::size_t> waiting_step;

  // The page step whose report is awaited (loop thread only).
  std::optional<std::size_t> page_step;

  // Events the user asked for, offered to the page until a listener there takes them (loop
  // thread only).
  struct HeldEvent {
    // Stays the same through repeated offers, so the receipt for any of them finds the entry; hold
    // takes it from a counter and does not reuse it.
    std::uint64_t key = 0;
    std::string event;
    std::string payload;
    std::chrono::steady_clock::time_point since;
    bool said = false;  // the probe was told it waits
  };
  // An event is offered ten times a second for up to two minutes, so roughly 1200 times before it
  // is given up.
  static constexpr auto kOfferEvery = std::chrono::milliseconds(100);
  static constexpr auto kHoldAtMost = std::chrono::minutes(2);
  static constexpr std::size_t kMaxHeld = 8;
  std::vector<HeldEvent> held;
  std::uint64_t next_held_key = 1;
  // True while a timer is outstanding, so that several held events share one chain of timers
  // instead of each starting its own.
  bool offer_pending = false;

  // Loop thread only, as the list has no lock. An event equal in name and payload to one already
  // waiting is not added again, and the waiting one keeps its original start time.
  void hold(std::string event, std::string payload) {
    for (const HeldEvent& h : held) {
      if (h.event == event && h.payload == payload) return;
    }
    // With eight events waiting, a ninth pushes out the oldest, which is at the front because
    // entries are appended in order of arrival.
    if (held.size() == kMaxHeld) {
      log_line(fmt::format("tarnquiver: {} events wait for the page already; \"{}\" was dropped", kMaxHeld, held.front().event));
      held.erase(held.begin());
    }
    held.push_back({next_held_key++, std::move(event), std::move(payload), std::chrono::steady_clock::now()});
    // Offers at once instead of waiting for the next timer; events that were waiting already are
    // offered again along with the new one.
    offer_held();
  }

  // One round: drop what has expired, offer the rest to the page, and arm a timer for the next
  // round if anything is left.
  void offer_held() {
    // A window that is gone has no page to wait for.
    if (!toolkit->has_main_window()) held.clear();
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(held, [&](const HeldEvent& h) {
      if (now - h.since < kHoldAtMost) return false;
      log_line(fmt::format("tarnquiver: the page did not listen for \"{}\" within {} s; the event was dropped", h.event,
                           std::chrono::duration_cast<std::chrono::seconds>(kHoldAtMost).count()));
      return true;
    });
    for (HeldEvent& h : held) {
      // Said from the second offer on: the first found no listener.
      if (probe_text && !h.said && now - h.since >= kOfferEvery) {
        h.said = true;
        log_line(fmt::format("tarnquiver probe: holding {} until the page listens", h.event));
      }
      // The entry stays in the list after being offered; held_taken removes it when the page's
      // receipt comes back.
      toolkit->run_script(held_event_script(h.key, h.event, h.payload), nullptr);
    }
    // An empty list ends the chain of timers, and the next hold starts it again.
    if (held.empty() || offer_pending) return;
    offer_pending = true;
    toolkit->post_after(kOfferEvery, [this] {
      // Cleared before the next round, since offer_held would otherwise see a pending timer and
      // not arm another.
      offer_pending = false;
      offer_held();
    });
  }

  // True when the message is the page's word that it took a held event.
  bool held_taken(const std::string& text) {
    // The text search spares ordinary messages a second parse. A repeated receipt that arrives
    // when nothing is held passes on and ends in deliver, where it is dropped for having no call
    // id.
    if (held.empty() || text.find("tq_taken") == std::string::npos) return false;
    auto v = json::parse(text);
    if (!v || !v->is_object() || !v->contains("tq_taken")) return false;
    const json::Value& key = (*v)["tq_taken"];
    // A receipt with a malformed or unknown key is still a receipt, so it is swallowed here and
    // not taken for a call. An unknown key is normal when two offers of one event were both
    // answered.
    if (!key.is_number_unsigned()) return true;
    const auto it = std::ranges::find(held, key.get<std::uint64_t>(), &HeldEvent::key);
    if (it == held.end()) return true;
    // A held event counts for the probe when the page takes it, not when it is offered, so a
    // wait_event step passes once a listener has really had it.
    if (probing.load(std::memory_order_acquire)) {
      probe_event(it->event, it->payload);
    } else if (probe_text) {
      log_line(fmt::format("tarnquiver probe: event {} {}", it->event, it->payload));
    }
    // Erased last, because the lines above still read the entry.
    held.erase(it);
    return true;
  }

  // Loop thread only. Receipts and probe reports are tried first because they carry no call id and
  // would fail as bridge messages.
  void deliver(const std::string& text) {
    if (held_taken(text)) return;
    if (probing.load(std::memory_order_acquire) && probe_report(text)) return;
    AppHandle handle = app.lock();
    if (!handle) return;
    std::optional<std::uint64_t> id;
    auto message = parse_bridge_message(text, &id);
    if (!message) {
      // A broken message that still has a readable id gets an error as its reply, so the caller
      // learns of it; without an id there is no call to answer.
      if (id) Reply(page, *id).error(fmt::format("invalid bridge message: {}", message.error()));
      return;
    }
    Call call;
    call.name = std::move(message->cmd);
    call.payload = std::move(message->args);
    // The call carries the page it came from, so work bound to that page can end when on_page_gone
    // marks it as gone.
    call.page = page;
    call.app = handle;
    call.reply = Reply(page, message->id);
    handle->invoke(std::move(call));
  }

  // Runs from the first page load. A probe that cannot be parsed ends the process with code 1,
  // before any step and without a snapshot.
  void start_probe() {
    auto parsed = parse_probe(*probe_text);
    if (!parsed) {
      log_line(fmt::format("tarnquiver probe: the probe is not usable: {}", parsed.error()));
      toolkit->quit(1);
      return;
    }
    probe = std::move(*parsed);
    page->log_channels();
    // The release store pairs with the acquire loads elsewhere, so a thread that sees probing set
    // also sees the finished list of steps.
    probing.store(true, std::memory_order_release);
    run_step(0);
  }

  // Loop thread only. True when the message is a page step's report, which is the probe's alone.
  bool probe_report(const std::string& text) {
    auto v = json::parse(text);
    if (!v || !v->is_object() || !v->contains("tq_probe")) return false;
    const json::Value& number = (*v)["tq_probe"];
    // Reports count from one and page_step from zero: with page_step at 2, a report must carry 3.
    // One for another step is swallowed without effect, so a late report cannot advance the probe.
    if (!page_step || !number.is_number_unsigned() || number.get<std::size_t>() != *page_step + 1) return true;
    const std::size_t index = *page_step;
    // Cleared before acting on the report, so a second report for the same step is ignored.
    page_step.reset();
    auto ok = v->find("ok");
    auto detail = v->find("detail");
    // A report whose ok is missing or not a boolean counts as a failure, the same as false.
    if (ok == v->end() || !ok->is_boolean() || !ok->get<bool>()) {
      const std::string why = detail != v->end() && detail->is_string() ? detail->get<std::string>() : "no reason given";
      log_line(fmt::format("tarnquiver probe: step {} failed: {}", index + 1, why));
      take_snapshot(1);
      return true;
    }
    log_line(fmt::format("tarnquiver probe: done {} {}", index + 1, page_step_kind(probe.steps[index].kind)));
    run_step(index + 1);
    return true;
  }

  static bool matches(const ProbeStep& step, const std::string& event, const std::string& payload) {
    // The name must be equal, but contains is searched for as plain text in the serialised
    // payload: "4" also matches a payload holding 42.
    return step.event == event && payload.find(step.contains) != std::string::npos;
  }

  // Loop thread only.
  void run_step(std::size_t index) {
    // Past the last step the probe has succeeded: take the final snapshot, if one was asked for,
    // and quit with 0.
    if (index == probe.steps.size()) {
      take_snapshot(0);
      return;
    }
    const ProbeStep& step = probe.steps[index];
    switch (step.kind) {
      case ProbeStep::Kind::call:
        // The watch is set before the message is sent, so even an immediate reply is seen. An
        // error reply fails a list of steps; for a single message it is logged as the result and
        // the probe still ends with 0.
        page->watch_probe(step.call_id, [this, index, call = step.call_id](bool ok, std::string value) {
          log_line(fmt::format("tarnquiver probe: reply {} {} {}", call, ok, value));
          if (!ok && probe.sequence) {
            log_line(fmt::format("tarnquiver probe: step {} failed", index + 1));
            take_snapshot(1);
            return;
          }
          run_step(index + 1);
        });
        // The message is posted from inside the page, so it comes back through on_message and
        // deliver like a call of the page's own. Serialising it once more turns the JSON text into
        // a JavaScript string literal.
        toolkit->run_script(fmt::format("window.webkit.messageHandlers.tq.postMessage({});",
                                        json::write(json::Value(step.message))),
                            nullptr);
        return;
      case ProbeStep::Kind::wait_event: {
        std::unique_lock lock(probe_mutex);
        // Events that arrived before this step still count, from the cursor on. With events a, b,
        // a, a wait for b moves the cursor to 2, and a following wait for a then matches the third
        // event and not the first.
        for (std::size_t i = event_cursor; i < probe_events.size(); ++i) {
          if (matches(step, probe_events[i].first, probe_events[i].second)) {
            event_cursor = i + 1;
            // Released before going on, because the next step may be another wait_event and would
            // lock the same mutex.
            lock.unlock();
            run_step(index + 1);
            return;
          }
        }
        // Set under the same lock as the search, so an event from another thread is either found
        // above or sees the waiting step; none can slip between.
        waiting_step = index;
        return;
      }
      case ProbeStep::Kind::show:
      case ProbeStep::Kind::reload: {
        const auto settle = std::chrono::milliseconds(step.settle_ms);
        // The reload waits a moment, so that the script's own answer comes back from this page.
        toolkit->run_script(step.kind == ProbeStep::Kind::reload
                                ? std::string("setTimeout(() => location.reload(), 10);")
                                : fmt::format("window.location.hash={};", json::write(json::Value(step.hash))),
                            [this, index, settle] {
                              // The settle time is slept on the blocking pool, which leaves the
                              // loop free to serve the page meanwhile. The next step is then
                              // posted back, as run_step belongs to the loop thread.
                              tasks::spawn_blocking([this, index, settle] {
                                std::this_thread::sleep_for(settle);
                                toolkit->post([this, index] { run_step(index + 1); });
                              });
                            });
        return;
      }
      case ProbeStep::Kind::click:
      case ProbeStep::Kind::select:
      case ProbeStep::Kind::fill:
      case ProbeStep::Kind::key:
      case ProbeStep::Kind::wait_text:
      case ProbeStep::Kind::inside:
        // Noted before the script is sent, since its report is matched against this index. The
        // step goes on from probe_report and not from the script's completion.
        page_step = index;
        toolkit->run_script(probe_page_script(step, index + 1), nullptr);
        return;
      case ProbeStep::Kind::drop:
        // The step is done once the script has run, even if the page is still retrying the drop; a
        // following wait_text or wait_event step can check its effect.
        toolkit->run_script(probe_drop_script(step.paths, std::chrono::seconds(30)), [this, index] {
          log_line(fmt::format("tarnquiver probe: done {} drop", index + 1));
          run_step(index + 1);
        });
        return;
      case ProbeStep::Kind::snapshot:
        toolkit->save_snapshot(step.path, [this, index, path = step.path](Status saved) {
          if (!saved) {
            log_line(fmt::format("tarnquiver probe: step {} failed: snapshot: {}", index + 1, saved.error()));
            // A failed step still goes through the final snapshot, which shows the page as it was
            // at the failure, and then quits with 1.
            take_snapshot(1);
            return;
          }
          log_line(fmt::format("tarnquiver probe: snapshot {}", path));
          run_step(index + 1);
        });
        return;
    }
  }

  // Any thread: a broadcast event on its way to the page.
  void probe_event(std::string_view event, const std::string& payload) {
    // Events before the probe starts are neither logged nor recorded here, so a wait_event step
    // cannot be met by them.
    if (!probing.load(std::memory_order_acquire)) return;
    log_line(fmt::format("tarnquiver probe: event {} {}", event, payload));
    std::optional<std::size_t> done;
    {
      std::lock_guard lock(probe_mutex);
      probe_events.emplace_back(std::string(event), payload);
      // The comparison and the clearing happen under one lock, so a single event completes the
      // waiting step and a second one cannot complete it again.
      if (waiting_step && matches(probe.steps[*waiting_step], probe_events.back().first, payload)) {
        done = *waiting_step;
        waiting_step.reset();
        // Moves past the new event, which is used up by this wait; the older events were searched
        // when the wait began and are skipped from now on.
        event_cursor = probe_events.size();
      }
    }
    // Posted because the event may come from any thread while steps run on the loop thread; the
    // lock is already released here.
    if (done) toolkit->post([this, next = *done + 1] { run_step(next); });
  }

  // Ends the probe by quitting the loop with the given code. A final snapshot that cannot be saved
  // turns even a successful run into exit code 1.
  void take_snapshot(int code) {
    if (!snapshot_path) {
      toolkit->quit(code);
      return;
    }
    toolkit->save_snapshot(*snapshot_path, [this, code](Status saved) {
      if (!saved) {
        log_line(fmt::format("tarnquiver probe: snapshot failed: {}", saved.error()));
        toolkit->quit(1);
        return;
      }
      log_line(fmt::format("tarnquiver probe: snapshot {}", *snapshot_path));
      toolkit->quit(code);
    });
  }
};

WindowBackend::WindowBackend() : impl_(std::make_unique<Impl>()) {}

// Defaulted here, where Impl is complete, as the unique_ptr's deleter requires.
WindowBackend::~WindowBackend() = default;

Result<std::unique_ptr<WindowBackend>> WindowBackend::open(WindowOptions options) {
  std::vector<fs::path> candidates = std::move(options.module_candidates);
  // Candidates given by the caller replace the standard places entirely; they are not searched in
  // addition.
  if (candidates.empty()) {
    std::error_code ec;
    // The link names the running binary whatever the working directory or the name it was started
    // by.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("cannot find the executable: {}", ec.message()));
    candidates = toolkit_module_candidates(exe);
  }
  ToolkitEntry entry = TQ_TRY(load_entry(candidates));

  std::unique_ptr<WindowBackend> backend(new WindowBackend());
  // Impl lives on the heap, so this pointer in the hooks stays valid when the unique_ptr to the
  // backend is moved out to the caller.
  Impl* d = backend->impl_.get();
  // An empty variable counts as unset, for the probe and for the snapshot alike.
  if (const char* p = std::getenv("TARNQUIVER_GUI_PROBE"); p && *p) d->probe_text = p;
  if (const char* s = std::getenv("TARNQUIVER_GUI_SNAPSHOT"); s && *s) d->snapshot_path = s;

  // The hooks point at the backend's state, which owns the toolkit and so outlives every call.
  ToolkitHooks hooks;
  hooks.serve_asset = std::move(options.serve_asset);
  hooks.content_security_policy = std::move(options.content_security_policy);
  hooks.on_message = [d](std::string text) { d->deliver(text); };
  hooks.allow_navigation = [](const std::string& uri, bool new_window) {
    // Our pages stay in the one window; everything else leaves for the system opener.
    if (!new_window && is_app_origin(uri)) return true;
    // Anything else stays out of the window: an address with an accepted scheme goes to the system
    // opener, and the rest is refused without further action.
    if (may_hand_to_opener(uri)) open_external(uri);
    return false;
  };
  hooks.on_first_load = [d] {
    if (d->probe_text) d->start_probe();
  };
  // Every call the page sent carries its presence; the page going ends the work bound to it.
  hooks.on_page_gone = [d] {
    // The page is created after the module's entry point has returned, so a hook that fires during
    // start-up finds none.
    if (d->page) d->page->gone();
  };
  hooks.on_file_drop = [d](std::vector<std::string> paths) {
    d->toolkit->run_script(file_drop_script(paths), nullptr);
  };

  std::string error;
  // hooks is a local object, so the pointer is good only until open returns; what the module wants
  // to keep it must copy. The interface number lets it refuse an application built for another
  // one.
  Toolkit* toolkit = entry(kToolkitAbi, &hooks, &error);
  if (!toolkit) return fail(error.empty() ? std::string("the window module refused to start") : error);
  d->toolkit.reset(toolkit);
  d->page = std::make_shared<MainPage>(toolkit);
  return backend;
}

void WindowBackend::attach(std::weak_ptr<App> app) { impl_->app = std::move(app); }

void WindowBackend::set_app_menu(std::vector<Submenu> menu, MenuHandler on_item) {
  impl_->menu = std::move(menu);
  impl_->menu_handler = std::move(on_item);
}

void WindowBackend::set_default_icon(std::string png) {
  std::lock_guard lock(impl_->icon_mutex);
  impl_->default_icon = std::move(png);
}

std::optional<std::string> WindowBackend::default_icon() const {
  std::lock_guard lock(impl_->icon_mutex);
  return impl_->default_icon;
}

Status WindowBackend::create_windows() {
  MainWindowSpec spec;
  spec.title = "Tarnquiver";
  spec.version = TQ_VERSION;
  spec.start_uri = std::string(kAppOrigin) + "index.html";
  spec.menu = impl_->menu;
  spec.on_menu = impl_->menu_handler;
  // Goes through the locking getter, since the icon may be set from another thread; without one
  // the specification carries an empty string.
  spec.icon_png = default_icon().value_or(std::string());
  return impl_->toolkit->create_main_window(std::move(spec));
}

int WindowBackend::run_loop() { return impl_->toolkit->run_loop(); }

void WindowBackend::post(std::function<void()> fn) { impl_->toolkit->post(std::move(fn)); }

void WindowBackend::request_exit(int code) { impl_->toolkit->quit(code); }

bool WindowBackend::on_loop_thread() const { return impl_->toolkit->on_loop_thread(); }

void WindowBackend::emit(std::string_view event, std::string payload_json) {
  // The probe records the event before the page is given its script, and does so even when no page
  // is attached to run it.
  impl_->probe_event(event, payload_json);
  impl_->toolkit->run_script(event_script(event, payload_json), nullptr);
}

void WindowBackend::emit_held(std::string_view event, std::string payload_json) {
  // The held list belongs to the loop thread, so other threads reach it through post. The name is
  // copied because a string_view may not outlast the caller's string, and mutable lets the task
  // move both strings onward.
  impl_->toolkit->post([d = impl_.get(), event = std::string(event), payload = std::move(payload_json)]() mutable {
    d->hold(std::move(event), std::move(payload));
  });
}

bool WindowBackend::has_window(std::string_view label) const {
  return label == "main" && impl_->toolkit->has_main_window();
}

void WindowBackend::show_window(std::string_view label) {
  if (!on_loop_thread()) {
    // Off the loop thread the call posts itself again with its own copy of the label; the second
    // time the check above passes. Labels other than "main" are ignored.
    post([this, l = std::string(label)] { show_window(l); });
    return;
  }
  if (label == "main") impl_->toolkit->show_main_window();
}

void WindowBackend::cleanup() { impl_->toolkit->cleanup(); }

Status WindowBackend::build_tray(TraySpec spec) { return impl_->toolkit->build_tray(std::move(spec)); }

bool WindowBackend::has_tray(std::string_view id) const { return impl_->toolkit->has_tray(id); }

Status WindowBackend::set_window_icon(std::string_view label, std::string_view png) {
  // Both an unknown label and a closed window are reported as not found, before the toolkit is
  // asked.
  if (label != "main" || !impl_->toolkit->has_main_window()) return fail(fmt::format("window {} not found", label));
  return impl_->toolkit->set_window_icon(png);
}

Status WindowBackend::set_tray_icon(std::string_view id, std::string_view png) {
  if (!has_tray(id)) return fail(fmt::format("tray {} not found", id));
  return impl_->toolkit->set_tray_icon(id, png);
}

namespace {

// A size in logical pixels, as the X server can hold one.
constexpr double kLargestSide = 32767;

Result<int> side_argument(const json::Value& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  // The range is tested before rounding and phrased so that NaN fails as well. 0.6 is refused
  // although it would round to 1, while 799.5 passes and becomes 800.
  if (it == args.end() || !it->is_number() || !(it->get<double>() >= 1 && it->get<double>() <= kLargestSide)) {
    return fail(fmt::format("invalid args `{}` for command `set_size`: expected a number of logical pixels from 1 to {}",
                            key, kLargestSide));
  }
  return static_cast<int>(std::lround(it->get<double>()));
}

// One of the window's own commands, answered as JSON text; none for another command.
std::optional<Result<std::string>> window_command(Toolkit& toolkit, const Call& call) {
  static const json::Value kNoArgs = json::Value::object();
  // A payload of another kind is treated as having no arguments, so title still works and set_size
  // fails with its own message about the missing width.
  const json::Value* given = std::get_if<json::Value>(&call.payload);
  const json::Value& args = given ? *given : kNoArgs;
  if (call.name == "plugin:window|title") {
    // The lambda is called on the spot: it gives TQ_TRY a function returning Result to leave on
    // failure, so the error becomes this command's answer and not a return from window_command.
    return [&]() -> Result<std::string> { return json::write(json::Value(TQ_TRY(toolkit.window_title()))); }();
  }
  if (call.name == "plugin:window|set_size") {
    return [&]() -> Result<std::string> {
      // Both sides are checked before the window is touched, so a bad height does not leave the
      // width changed.
      const int width = TQ_TRY(side_argument(args, "width"));
      const int height = TQ_TRY(side_argument(args, "height"));
      TQ_CHECK(toolkit.set_window_size(width, height));
      // The answer is JSON text, so a command without a result answers with the literal null.
      return "null";
    }();
  }
  if (call.name == "plugin:window|start_dragging") {
    return [&]() -> Result<std::string> {
      TQ_CHECK(toolkit.start_window_drag());
      return "null";
    }();
  }
  return std::nullopt;
}

}  // namespace

// Calls come from the page, so on the loop thread; the window is the caller's own.
bool WindowBackend::handle_plugin(Call& call) {
  auto answer = window_command(*impl_->toolkit, call);
  // No answer means the command is not one of the window's; the call is left untouched, with its
  // reply still open for whoever handles it next.
  if (!answer) return false;
  // The optional says whether the command was ours, and the Result inside says whether it
  // succeeded; a failed command is still handled and returns true.
  if (*answer) {
    call.reply.ok(std::move(**answer));
  } else {
    call.reply.error(answer->error());
  }
  return true;
}

}  // namespace tq::shell
