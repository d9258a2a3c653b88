/*
 * Adapts a running remote link to the port the session screens use, and the screens' printer to
 * the interface through which the link prints its notices. Calls pass through LinkPort to the
 * shared RemoteLink, mostly one to one; remote_id and wait_stopped add a small decision of their
 * own. In the other direction, Printer guards the screen's printer with a mutex. The two factory
 * functions at the end hand out both adapters as shared pointers to their interfaces, which keeps
 * the concrete classes private to this code.
 */
#include "screen/remote_link_port.h"

#include <mutex>
#include <utility>
#include <variant>

namespace zorvi::screen {

namespace {

// Shares ownership of the link, so the link lives at least as long as a screen holds this port.
class LinkPort final : public RemoteLinkPort {
 public:
  explicit LinkPort(std::shared_ptr<remote::RemoteLink> link) : link_(std::move(link)) {}

  void send(RemoteEntry entry, std::optional<std::string> subagent) override {
    link_->send(entry, subagent);
  }
  void set_remote_on(bool on) override { link_->set_on(on); }
  void set_model_name(std::string name) override { link_->set_model(std::move(name)); }
  bool take_closed_terminal(std::string_view id) override { return link_->was_ended(id); }
  std::optional<std::string> take_pending_run(std::string_view key) override {
    return link_->take_pending_resume(key);
  }
  std::optional<platform::SessionMode> take_mode_request() override {
    return link_->take_pending_mode();
  }
  std::optional<std::string> remote_id() override {
    // The id is withheld while remote control is off, even if the link still has one.
    if (!link_->is_on()) return std::nullopt;
    return link_->terminal_id();
  }
  std::optional<PageMessage> try_message() override { return link_->try_message(); }
  std::optional<PageMessage> next_message() override { return link_->next_input(); }
  std::string ask(std::string question, std::string label, std::string arg) override {
    return link_->ask(question, label, arg);
  }
  bool wait_decision(std::string_view call) override {
    return link_->wait_decision(std::string(call));
  }
  void answered(std::string_view call, bool allow) override { link_->answered(call, allow); }
  void flush() override { link_->flush(); }
  // Translates the link's next control into a StopRequest. Pause and End carry the run they name.
  StopRequest wait_stopped() override {
    while (true) {
      std::optional<remote::LinkControl> control = link_->next_control();
      if (!control) continue;
      if (auto* pause = std::get_if<remote::LinkControl::Pause>(&control->value)) {
        return StopRequest{StopRequest::Kind::Pause, pause->run};
      }
      if (auto* end = std::get_if<remote::LinkControl::End>(&control->value)) {
        return StopRequest{StopRequest::Kind::End, end->run};
      }
      // A control that is neither Pause nor End counts as a plain stop, with an empty run.
      return StopRequest{};
    }
  }

 private:
  std::shared_ptr<remote::RemoteLink> link_;
};

// Both methods take the same mutex, so a line and a mark change coming from different threads
// reach the printer one after the other.
class Printer final : public remote::LinkPrinter {
 public:
  explicit Printer(ScreenPrinter printer) : printer_(std::move(printer)) {}
  void print_line(std::string_view text) override {
    std::lock_guard lock(mutex_);
    printer_.print_line(text);
  }
  void set_remote_mark(bool on) override {
    std::lock_guard lock(mutex_);
    printer_.set_remote_mark(on);
  }

 private:
  std::mutex mutex_;
  ScreenPrinter printer_;
};

}  // namespace

std::shared_ptr<RemoteLinkPort> link_port(std::shared_ptr<remote::RemoteLink> link) {
  return std::make_shared<LinkPort>(std::move(link));
}

std::shared_ptr<remote::LinkPrinter> link_printer(ScreenPrinter printer) {
  return std::make_shared<Printer>(std::move(printer));
}

}  // namespace zorvi::screen
