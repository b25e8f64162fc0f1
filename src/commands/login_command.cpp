#include "commands/login_command.hpp"

#include <CLI/CLI.hpp>

#include "cli.hpp"
#include "config/settings.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "display/output.hpp"
#include "protocol/http_client.hpp"
#include "services/device_login.hpp"
#include "services/shared.hpp"

#include <iostream>
#include <memory>

namespace trelbo::commands {
namespace {

using core::escape_markup;

constexpr const char* LOGIN_HELP =
    "Log in via a browser. Opens the trelbo web app, where you approve this\n"
    "device, and stores the API key it hands out in ~/.trelbo/config.yaml.\n"
    "\n"
    "This is the canonical way to get a trelbo API key. The command is safe to\n"
    "run from SSH, containers, and headless environments \u2014 it always prints\n"
    "the verification URL and code so you can open them on another device.\n"
    "\n"
    "Exit status: 0 once a key is saved, even when the check of the new key\n"
    "that follows fails (a warning says so and the key stays saved), and when\n"
    "you keep the key you have; 1 when the sign-in fails; 130 when it is\n"
    "cancelled with Ctrl+C (nothing is stored). Scripts that need a working\n"
    "key should check it afterwards.";

struct LoginOptions {
  bool no_browser = false;
  bool force = false;
};

void print(const std::string& markup, bool to_err = false) {
  display::console().print(markup, {.to_err = to_err});
}

// Step 2: a known key is replaced only when the user says so.
bool keep_existing_key(const std::optional<std::string>& api_key, bool force) {
  if (force || !api_key || api_key->empty()) return false;
  // A key in the environment is used whatever is stored: a new stored key would
  // change nothing until the variable is unset.
  const std::optional<std::string> from_env = core::getenv_opt(protocol::API_KEY_ENV);
  if (from_env && !from_env->empty()) {
    print(std::string("[yellow]") + protocol::API_KEY_ENV +
          " is set in this environment: trelbo uses that key, not a stored one.[/yellow]");
    if (display::console().confirm(std::string("Sign in anyway and store a key for when ") + protocol::API_KEY_ENV +
                                       " is unset?",
                                   false))
      return false;
    print("Cancelled. No changes made.");
    return true;
  }
  print("[yellow]You are already authenticated.[/yellow]");
  if (display::console().confirm("Re-authenticate and replace the stored key?", false)) return false;
  print("Cancelled. No changes made.");
  return true;
}

void show_code(const services::DeviceFlow& flow, bool no_browser) {
  if (!no_browser) {
    if (services::open_verification_browser(flow.verification_uri_complete)) {
      print("  Opening browser to [cyan]" + escape_markup(flow.verification_uri) + "[/cyan]");
    } else {
      print("  Could not open browser automatically. Visit the URL below.");
    }
  }
  display::console().print();
  print("  If the browser doesn't open, visit [cyan]" + escape_markup(flow.verification_uri) +
        "[/cyan] and enter the code:");
  display::console().print();
  print("    [bold green]" + escape_markup(flow.user_code) + "[/bold green]");
  display::console().print();
  print("  Waiting for approval...");
}

services::DeviceToken wait_for_approval(const std::string& api_url, const services::DeviceFlow& flow) {
  std::cout.flush();
  // Ctrl+C while waiting: say so and end with 130 before anything is stored.
  core::InterruptMessage on_interrupt("\nCancelled.\n");
  try {
    return services::poll_for_token(api_url, flow.device_code, static_cast<double>(flow.interval),
                                    static_cast<double>(flow.expires_in));
  } catch (const services::DeviceAuthError& err) {
    std::cout.flush();
    print("\n[red]\u2717 " + escape_markup(err.what()) + "[/red]", true);
    if (err.hint() && !err.hint()->empty()) print("  " + escape_markup(*err.hint()), true);
    throw cli::Exit{1};
  }
}

// The key is stored in the user configuration at the end: one that cannot be read
// would refuse it only after the browser approval, so it is checked first.
void require_writable_config() {
  try {
    config::load_config();
  } catch (const config::SettingsError& error) {
    print("[red]\u2717 " + escape_markup(error.what()) + "[/red]", true);
    print("  Mend or move " + escape_markup(config::get_config_path().string()) +
              ", then run `trelbo auth login` again: the new key could not be saved there.",
          true);
    throw cli::Exit{1};
  }
}

void login(const LoginOptions& options) {
  const services::ApiContext context = services::resolve_api_context();
  const std::string api_url = core::py_rstrip_chars(context.api_url, "/");
  if (keep_existing_key(context.api_key, options.force)) return;
  require_writable_config();

  std::optional<services::DeviceFlow> flow;
  try {
    flow.emplace(services::start_device_flow(api_url, std::string("trelbo-cli/") + TRELBO_VERSION));
  } catch (const services::DeviceAuthError& err) {
    print("[red]\u2717 " + escape_markup(err.what()) + "[/red]", true);
    throw cli::Exit{1};
  }
  show_code(*flow, options.no_browser);
  const services::DeviceToken token = wait_for_approval(api_url, *flow);

  if (!token.user_email.empty()) {
    print("  \u2713 Authenticated as [cyan]" + escape_markup(token.user_email) + "[/cyan]");
  } else {
    print("  \u2713 Authenticated.");
  }
  services::save_api_key(token.api_key);
  print("  \u2713 API key saved to [cyan]" + escape_markup(config::get_config_path().string()) + "[/cyan]");

  const auto [ok, detail] = protocol::verify_api_key(token.api_key, api_url);
  if (!ok) {
    print("[yellow]  \u26a0 Saved the key, but verification failed: " + escape_markup(detail) + "[/yellow]");
    print("    The key is stored anyway. Run `trelbo setup doctor` to diagnose.");
    return;
  }
  print("[green]  \u2713 Authentication verified.[/green]");
  display::console().print();
  print("  Run `trelbo setup` to connect a project.");
}

}  // namespace

void register_auth(CLI::App& root) {
  CLI::App* auth = cli::add_group(root, "auth", "Authenticate trelbo with your account.");
  cli::run_default_when_bare(*auth, [] { throw CLI::CallForHelp(); });
  auto options = std::make_shared<LoginOptions>();
  CLI::App* command = auth->add_subcommand("login", LOGIN_HELP);
  command->add_flag("--no-browser", options->no_browser,
                    "Don't auto-open the browser. Print the URL and code instead.");
  command->add_flag("--force", options->force, "Replace an existing key without prompting.");
  command->callback([options] { login(*options); });
}

}  // namespace trelbo::commands
