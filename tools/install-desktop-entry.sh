#!/usr/bin/env bash
# Registers the executable as this user's handler of the application's address scheme (a desktop entry).
# The program never registers itself.
set -euo pipefail
executable=$(realpath "${1:?usage: install-desktop-entry.sh PATH-TO-EXECUTABLE}")
identifier=$("$(dirname "$0")/identifier.sh" "$(dirname "$executable")")
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
entry="$applications/$identifier.desktop"
cat > "$entry" <<ENTRY
[Desktop Entry]
Type=Application
Name=Q0RV
Comment=Work on your venture with your AI team
Exec="$executable" %u
Icon=$(realpath "$(dirname "$0")/../icons/128x128.png")
Terminal=false
Categories=Office;
MimeType=x-scheme-handler/zovezarevude;
StartupWMClass=$identifier
ENTRY
command -v update-desktop-database >/dev/null && update-desktop-database "$applications" >/dev/null 2>&1 || true
if command -v xdg-mime >/dev/null; then
  xdg-mime default "$identifier.desktop" x-scheme-handler/zovezarevude >/dev/null 2>&1 || true
fi
