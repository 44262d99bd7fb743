#pragma once
// The agent's state folder, where what it keeps between runs lives (crash reports and spooled
// events, the feed's last read), and the home folders it is found from.
#include <filesystem>
#include <string>

namespace ampora::state {

// $HOME when it is an absolute path, else empty.
std::string environmentHome();
// The account's home folder from the user database when it is an absolute path, else empty.
std::string accountHome();
// ${XDG_STATE_HOME:-$HOME/.local/state}/<agent bundle identifier>; empty when there is no home.
std::filesystem::path defaultStateDirectory();

} // namespace ampora::state
