// The session screen's view of the remote link, and the link's view of the screen's printer.
#pragma once

#include <memory>

#include "remote/remote_link.h"
#include "screen/messages.h"
#include "screen/remote_port.h"

namespace zorvi::screen {

// The screens' port onto a running remote link.
std::shared_ptr<RemoteLinkPort> link_port(std::shared_ptr<remote::RemoteLink> link);

// A port that hands every call to the port of `link`; a base for ports that keep something alive
// with the link or change one call.
class ForwardingLinkPort : public RemoteLinkPort {
 public:
  explicit ForwardingLinkPort(std::shared_ptr<remote::RemoteLink> link)
      : inner_(link_port(std::move(link))) {}

  void send(RemoteEntry entry, std::optional<std::string> subagent) override {
    inner_->send(std::move(entry), std::move(subagent));
  }
  void set_remote_on(bool on) override { inner_->set_remote_on(on); }
  void set_model_name(std::string name) override { inner_->set_model_name(std::move(name)); }
  bool take_closed_terminal(std::string_view id) override {
    return inner_->take_closed_terminal(id);
  }
  std::optional<std::string> take_pending_run(std::string_view key) override {
    return inner_->take_pending_run(key);
  }
  std::optional<platform::SessionMode> take_mode_request() override {
    return inner_->take_mode_request();
  }
  std::optional<std::string> remote_id() override { return inner_->remote_id(); }
  std::optional<PageMessage> try_message() override { return inner_->try_message(); }
  std::optional<PageMessage> next_message() override { return inner_->next_message(); }
  std::string ask(std::string question, std::string label, std::string arg) override {
    return inner_->ask(std::move(question), std::move(label), std::move(arg));
  }
  bool wait_decision(std::string_view call) override { return inner_->wait_decision(call); }
  void answered(std::string_view call, bool allow) override { inner_->answered(call, allow); }
  void flush() override { inner_->flush(); }
  StopRequest wait_stopped() override { return inner_->wait_stopped(); }

 private:
  std::shared_ptr<RemoteLinkPort> inner_;
};

// The link's notices printed through the session screen's printer.
std::shared_ptr<remote::LinkPrinter> link_printer(ScreenPrinter printer);

}  // namespace zorvi::screen
