/*
 * Finds the installed plug-ins and keeps the shared list of them. At start each subfolder's
 * plugin.ini is read and checked, accepted plug-ins join the list, and each gets a detached
 * supervisor thread. Request handlers and supervisors then share the Plugin objects through
 * shared_ptr. The list and the state text are guarded by plugin_mutex, which is not recursive, so
 * none of the functions here that lock it may be called with it held.
 */
#include "server/plugins/plugin_registry.h"

#include <fstream>
#include <thread>

#include "platform/fs/directory_listing.h"
#include "platform/fs/files.h"
#include "platform/process/subreaper.h"
#include "server/base/server_log.h"
#include "server/plugins/plugin_supervisor.h"
#include "shared/host/program_folder.h"
#include "shared/ini/ini_text.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_http.h"

namespace plugins {
namespace {

constexpr const char* kCategory = "plugins";
// A description is a few lines; a larger file is no plugin.ini of ours.
constexpr size_t kMaxIniBytes = 1024 * 1024;

// Written before the first supervisor thread starts, so those threads can read it without a lock.
int server_port_copy = 0;

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}
void warn(const std::string& text) {
  if (log_enabled()) log_line(kLogWarn, kCategory, text);
}

// The id becomes a part of web addresses and the name of the data folder, so dots, slashes and
// capitals are refused. "my-plugin_2" passes; "../x" and "My" do not.
bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A bare file name of the plug-in's own folder.
bool valid_exe_name(const std::string& exe) {
  if (exe.empty() || exe == "." || exe == "..") return false;
  // Barring separators and the colon keeps out paths and drive prefixes; a NUL would cut the name
  // short in system calls.
  return exe.find_first_of("\\/:") == std::string::npos && exe.find('\0') == std::string::npos;
}

}  // namespace

std::mutex& plugin_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: supervisors outlive main
  return *m;
}

std::vector<std::shared_ptr<Plugin>>& plugin_list() {
  // Left allocated for the same reason as the mutex. Callers hold plugin_mutex while they use the
  // list.
  static auto* list = new std::vector<std::shared_ptr<Plugin>>;
  return *list;
}

int plugin_server_port() { return server_port_copy; }

// Returns null without a word when there is no plugin.ini, and with a warning when its contents
// are refused. If a key appears twice, the later line wins.
std::shared_ptr<Plugin> read_plugin_ini(const std::string& plugin_folder, const std::string& data_folder) {
  std::ifstream in(plugin_folder + "/plugin.ini", std::ios::binary);
  if (!in) return nullptr;
  auto p = std::make_shared<Plugin>();
  p->pluginFolder = plugin_folder;
  std::string exe;
  std::string line;
  size_t read = 0;
  bool too_large = false;
  while (std::getline(in, line)) {
    // The extra 1 stands for the newline that getline removes, so a file of empty lines reaches
    // the limit too.
    read += line.size() + 1;
    if (read > kMaxIniBytes) {
      too_large = true;
      break;
    }
    // Some editors put a byte order mark at the start of the file; left in place, it would become
    // part of the first key and that key would not be recognised.
    if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    line = trim_whitespace(line);
    // Section headings are skipped like comments, so a key counts the same in whatever section it
    // stands.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim_whitespace(line.substr(0, eq));
    // Only the first equals sign splits the line: "description=a=b" gives the value "a=b".
    std::string value = trim_whitespace(line.substr(eq + 1));
    if (key == "id") p->id = value;
    else if (key == "name") p->name = value;
    else if (key == "version") p->version = value;
    else if (key == "button") p->button = value;
    else if (key == "description") p->description = value;
    else if (key == "exe") exe = value;
  }
  if (too_large || !valid_id(p->id) || !valid_exe_name(exe)) {
    warn("ignoring " + plugin_folder + ": plugin.ini needs a valid id and an exe in the same folder");
    return nullptr;
  }
  // The order matters: button falls back to a name that may itself have just come from the id.
  if (p->name.empty()) p->name = p->id;
  if (p->button.empty()) p->button = p->name;
  p->exePath = plugin_folder + "/" + exe;
  if (!platform::file_exists(p->exePath)) {
    warn("ignoring plugin " + p->id + ": " + p->exePath + " not found");
    return nullptr;
  }
  // The program must stay inside its own folder: a link out of it would let a folder
  // that only holds a plugin.ini start any program of the machine.
  std::string real_folder, real_exe;
  if (!platform::real_path(plugin_folder, real_folder) || !platform::real_path(p->exePath, real_exe) ||
      !platform::path_is_within(real_exe, real_folder) || real_exe == real_folder ||
      !platform::is_regular_file(real_exe)) {
    warn("ignoring plugin " + p->id + ": " + p->exePath + " is not a program inside its folder");
    return nullptr;
  }
  // The data folder hangs on the id, not on the folder the plug-in was installed in, so renaming
  // that folder keeps its data.
  p->dataFolder = data_folder + "/Plugins/" + p->id;
  p->state = kStateStarting;
  return p;
}

void discover_plugins(const std::string& plugins_folder, const std::string& data_folder, int server_port,
                      bool start_supervisors) {
  server_port_copy = server_port;
  std::vector<platform::DirectoryItem> items;
  // A folder that cannot be listed counts as having no plug-ins, and the server carries on without
  // them.
  if (!platform::list_directory(plugins_folder, items)) {
    info("no plugins installed");
    return;
  }
  for (const auto& item : items) {
    if (!item.is_directory || item.name.empty() || item.name[0] == '.') continue;
    auto p = read_plugin_ini(platform::join_path(plugins_folder, item.name), data_folder);
    if (!p) continue;
    bool duplicate = false;
    {
      // Check and insertion share one lock, so no other thread can add the same id in between. The
      // folder listed first keeps the id.
      std::lock_guard<std::mutex> lk(plugin_mutex());
      for (const auto& other : plugin_list())
        if (other->id == p->id) duplicate = true;
      if (!duplicate) plugin_list().push_back(p);
    }
    if (duplicate) {
      warn("ignoring a second plugin with id " + p->id);
      continue;
    }
    info("found " + p->name + " " + p->version + " (" + p->id + ")");
    if (start_supervisors) {
      // What a plug-in leaves behind, however it detached, comes to us and ends with us.
      if (!platform::become_child_subreaper()) warn("could not adopt what plug-ins leave running");
      // The thread gets its own shared_ptr, so the Plugin lives on even if the list is emptied.
      // Being detached, it is never joined.
      std::thread(plugin_supervisor_thread, p).detach();
    }
  }
}

void start_plugins(const ServerConfig& cfg) {
  discover_plugins(exe_directory() + "/Plugins", cached_server_data_directory(), cfg.httpPort, true);
}

std::vector<PluginSummary> plugin_list_snapshot() {
  // Copies the texts under the lock, so callers can work with them at leisure while supervisors
  // change the state.
  std::vector<PluginSummary> out;
  std::lock_guard<std::mutex> lk(plugin_mutex());
  for (const auto& p : plugin_list())
    out.push_back({p->id, p->name, p->version, p->button, p->description, p->state});
  return out;
}

// Other threads copy the state text under this lock, so a running plug-in's state should be
// changed through here and not directly.
void set_plugin_state(Plugin& plugin, const std::string& state) {
  std::lock_guard<std::mutex> lk(plugin_mutex());
  plugin.state = state;
}

// The pointer stays usable after the lock is released, but fields that change, such as state, port
// and token, still have to be read under plugin_mutex.
std::shared_ptr<Plugin> find_plugin(const std::string& id) {
  std::lock_guard<std::mutex> lk(plugin_mutex());
  for (const auto& p : plugin_list())
    if (p->id == id) return p;
  return nullptr;
}

std::string plugin_list_json() {
  std::string out = "{\"plugins\":[";
  bool first = true;
  // Works on a snapshot, so the lock is not held while the text is built. With no plug-ins the
  // result is {"plugins":[]}.
  for (const auto& s : plugin_list_snapshot()) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + quote_json(s.id) + ",\"name\":" + quote_json(s.name) + ",\"version\":" +
           quote_json(s.version) + ",\"button\":" + quote_json(s.button) + ",\"description\":" +
           quote_json(s.description) + ",\"state\":" + quote_json(s.state) + "}";
  }
  return out + "]}";
}

void reset_plugin_list_for_tests() {
  std::lock_guard<std::mutex> lk(plugin_mutex());
  // Only the list is emptied; supervisors already running keep their plug-ins and go on.
  plugin_list().clear();
}

}  // namespace plugins
