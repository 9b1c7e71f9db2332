// The program's entry on Linux and its composition root: the one file that knows both the
// application (core) and the Linux platform layer, and wires the platform's plugins and
// services as start-up places them.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <source_location>

#include "build_config.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/url.h"
#include "common/product.h"
#include "control/control_devices.h"
#include "core/arguments.h"
#include "core/crash_log.h"
#include "core/data_folder.h"
#include "core/dispatcher.h"
#include "core/main_window.h"
#include "core/setup_hook.h"
#include "core/startup.h"
#include "core/tray.h"
#include "core/start_failure.h"
#include "core/web_view_inputs.h"
#include "managed_states.h"
#include "modules.h"
#include "common/panic.h"
#include "platform/linux/autostart.h"
#include "platform/linux/desktop_session.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/linux/input_idle.h"
#include "platform/linux/notifier.h"
#include "platform/linux/process.h"
#include "platform/linux/rtc/gst_rtc_media.h"
#include "platform/linux/rtc/gtk_screen_picker.h"
#include "platform/linux/secret_key_store.h"
#include "platform/linux/self_update.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/tray_icon.h"
#include "platform/linux/url_opener.h"
#include "platform/linux/webview/gtk_web_view_host.h"
#include "platform/linux/xtest_input_injector.h"
#include "platform/linux/xdg_paths.h"

namespace velmo {
namespace {

// The engine's stores are named after the executable.
constexpr std::string_view web_engine_store_name = "velmo-dudadu";

// The self-update plugin replaces the folder the program runs from (the release's own folder,
// which its manifest describes) and restarts it with the same arguments, less the watchdog's
// note of a process that ended long ago.
platform::LinuxSelfUpdateSettings self_update_settings(const std::filesystem::path& executable,
                                                       const std::vector<std::string>& arguments) {
  platform::LinuxSelfUpdateSettings settings;
  settings.public_key = std::string(build::update_public_key);
  settings.install_folder = executable.parent_path();
  settings.restart_arguments = platform::update_restart_arguments(arguments);
  return settings;
}

// A test build talks to the local provider, whose certificate comes from the
// build's own throw-away authority: the web engine takes that one certificate for the
// provider's host, so the sign-in window and the portal load its pages. Nothing in a release
// build.
std::vector<platform::GtkWebViewOptions::AllowedCertificate> test_provider_certificates() {
  if constexpr (!build::trusts_local_provider) {
    return {};
  } else {
    const auto origin = parse_url(build::server_origin);
    auto pem = read_file_capped(std::filesystem::path(build::test_pki_dir) / "server.pem", 64 * 1024);
    if (!origin || !pem) return {};
    return {{origin->host, std::move(*pem)}};
  }
}

// X11 scales the whole desktop by one integer factor, which GDK reads from GDK_SCALE.
double desktop_scale() {
  const char* scale = std::getenv("GDK_SCALE");
  const int value = scale == nullptr ? 1 : std::atoi(scale);
  return value > 0 ? value : 1;
}

// The driver's way in, when the command line asks for it and the build allows it.
platform::AutomationOptions automation_options(const std::vector<std::string>& arguments) {
  platform::AutomationOptions automation;
  switch (core::read_automation_switch(arguments, build::automation_allowed)) {
    case core::AutomationSwitch::Absent:
      break;
    case core::AutomationSwitch::Refused:
      std::cerr << core::automation_unavailable_text << std::endl;
      break;
    case core::AutomationSwitch::On:
      automation.enabled = true;
      automation.window_label = std::string(core::main_window_label);
      automation.application_name = std::string(product_name);
      automation.application_version = std::string(build::version);
      break;
  }
  return automation;
}

// The page's real-time media where the web engine has none, captures through the picker
// in an X11 session only. A test build started with --no-rtc-stand-in leaves them out, for
// the tests of an engine without the interfaces.
std::shared_ptr<platform::RtcMedia> rtc_stand_in(const std::vector<std::string>& arguments) {
#ifdef VELMO_TEST_BUILD
  if (std::find(arguments.begin() + 1, arguments.end(), "--no-rtc-stand-in") != arguments.end()) return nullptr;
#else
  (void)arguments;
#endif
  // GTK first: the media keep GDK's X errors for GDK.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  const bool x11 = display != nullptr && GDK_IS_X11_DISPLAY(display) &&
                   platform::LinuxDesktopSession().display_server() == platform::DisplayServer::X11;
  platform::GstRtcOptions options;
  options.picker = std::make_shared<platform::GtkScreenPicker>();
  options.capture_possible = x11;
  if (x11) {
    options.ui_x_display = gdk_x11_display_get_xdisplay(display);
    options.x_display = gdk_display_get_name(display);
  }
  return std::make_shared<platform::GstRtcMedia>(std::move(options));
}

[[noreturn]] void run(int argc, char** argv) {
  using namespace core;
  // Before anything is written, a start refused early included: what the program makes
  // (the journal, the state files, the engine's stores) is for this user only.
  ::umask(077);
  install_crash_log_hook();
  set_current_thread_label("main");
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.empty()) arguments.emplace_back("velmo-dudadu");

  // Lives as long as the process: tasks and threads hold on to it until the very end.
  static App app;
  auto process = std::make_shared<platform::LinuxProcess>(arguments);
  const std::string bundle(build::bundle_identifier);
  const auto runtime_folder = platform::UnixSocketSingleInstance::default_folder(bundle);
  const auto executable = process->current_executable().value_or(std::filesystem::path(arguments.front()));
  const auto paths = std::make_shared<platform::XdgPaths>(bundle);
  // One running copy per data folder: its lock lives there, only the socket that takes a
  // later start's hand-over lives in the runtime folder.
  const auto data_folder = app_data_folder(*paths);
  if (!data_folder) fail_start(nullptr, data_folder.error());

  app.provide<Clock>(std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {}));
  app.provide<platform::Paths>(paths);
  app.provide<platform::KeyStore>(std::make_shared<platform::SecretServiceKeyStore>());
  // The one way to the main thread, for the web views and the status-bar icon as for
  // everything else.
  auto main_thread = std::make_shared<platform::GlibMainThread>();
  app.provide<platform::MainThread>(main_thread);

  Plugins plugins{
      std::make_shared<platform::UnixSocketSingleInstance>(*data_folder, runtime_folder),
      std::make_shared<platform::XdgAutostart>(autostart_settings(), executable,
                                               platform::XdgAutostart::default_folder()),
      std::make_shared<platform::LibnotifyNotifier>(std::string(product_name)),
      std::make_shared<platform::LinuxSelfUpdate>(self_update_settings(executable, arguments)),
      process,
      std::make_shared<platform::DesktopUrlOpener>(),
  };
  auto url_opener = plugins.url_opener;
  const Launch launch = prepare_app(app, arguments, std::move(plugins), place_managed_states);
  if (launch == Launch::HandedOver) process->exit(0);
  if (launch == Launch::Refused) process->exit(1);

  register_modules(app);
  auto input_idle = std::make_shared<platform::X11InputIdle>();
  app.provide<platform::InputIdle>(input_idle);
  // The technician's input goes through XTest; its clock is the App's; the session says
  // whether input and the overlays reach the user's desktop at all.
  app.provide<const control::ControlDevices>(std::make_shared<const control::ControlDevices>(
      std::make_shared<platform::XTestInputInjector>(desktop_scale()), input_idle, app.find_shared<Clock>(),
      std::make_shared<const platform::LinuxDesktopSession>()));

  app.provide<platform::TrayIcons>(std::make_shared<platform::AppIndicatorTrayIcons>(
      *main_thread, platform::AppIndicatorTrayIcons::default_image_folder(bundle)));
  app.provide<QuitHook>(std::make_shared<ShellQuitHook>(app));

  auto config = build_configuration_on_own_thread();
  if (!config && config.error().starts_with(configuration_thread_failure)) fail_start(&app, config.error());
  if (!config) {
    // The panic of the build itself has already gone through the crash log's hook.
    std::cerr << config.error() << std::endl;
    process->exit(101);
  }

  app.provide<const AppConfig>(*config);

  platform::GtkWebViewOptions options;
  options.url_opener = url_opener;
  const auto engine_folders = platform::default_web_engine_folders(web_engine_store_name);
  options.data_folder = engine_folders.data;
  options.cache_folder = engine_folders.cache;
  options.automation = automation_options(arguments);
  options.allowed_certificates = test_provider_certificates();
  options.rtc = rtc_stand_in(arguments);
  auto host = platform::GtkWebViewHost::create(*main_thread, web_view_inputs(*config), options);
  if (!host) fail_start(&app, "Impossible de lancer Mon Velmo: " + host.error());
  app.provide<platform::WebViewHost>(*host);
  (*host)->set_window_event_handler([](platform::WindowEvent& event) { on_main_window_event(app, event); });
  (*host)->set_command_handler(invoke_handler(app));

  const int code = (*host)->run([&] {
    // A set-up that panics fails the start like one that answers an error.
    std::expected<void, std::string> ready;
    try {
      ready = setup(app);
    } catch (...) {
      const std::string message = velmo::current_exception_message();
      ready = std::unexpected(message.empty() ? std::string("exception of unknown type") : message);
    }
    if (!ready) fail_start(&app, ready.error());
  });
  main_thread->mark_stopped();
  process->exit(code);
  std::_Exit(code);
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) { velmo::run(argc, argv); }
