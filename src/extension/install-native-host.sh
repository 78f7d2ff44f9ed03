#!/usr/bin/env bash
# Installs (or removes) the native-messaging host manifests that let the
# Veldway browser extension in Chromium and Firefox reach the
# "Veldway Extension" host. Per user, no administrator rights needed.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: install-native-host.sh [--host PATH] [--chromium-extension-id ID]... [--firefox-extension-id ID]...
       install-native-host.sh --uninstall

Writes the manifests "dev.quillfern.veldway.json" (the extension's native
handler) and "dev.quillfern.veldway.control.json" (its channel to the Veldway
helper) with the hosts' absolute paths:
  Chromium  $XDG_CONFIG_HOME/chromium/NativeMessagingHosts/ (default ~/.config/...)
            and .../google-chrome/NativeMessagingHosts/ when Chrome's folder exists
  Firefox   ~/.mozilla/native-messaging-hosts/
A browser's manifest is written only when an extension ID is given for it:
the browser lets only the listed extensions start the host.

  --host PATH                 the host executable (default: the bundle's own,
                              ../MacOS/Veldway Extension next to this script)
  --chromium-extension-id ID  32 letters a-p, as chrome://extensions shows it
  --firefox-extension-id ID   the add-on ID from its manifest, e.g. name@example.org
  --uninstall                 remove the manifests again
USAGE
}

name=dev.quillfern.veldway
relay_name=dev.quillfern.veldway.control
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
templates=$here/native-messaging
host=""
uninstall=0
chromium_ids=()
firefox_ids=()

while [ $# -gt 0 ]; do
  case $1 in
    --host) host=${2:?--host needs a path}; shift 2 ;;
    --chromium-extension-id) chromium_ids+=("${2:?--chromium-extension-id needs an ID}"); shift 2 ;;
    --firefox-extension-id) firefox_ids+=("${2:?--firefox-extension-id needs an ID}"); shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "install-native-host.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done

config_home=${XDG_CONFIG_HOME:-$HOME/.config}
chromium_dirs=("$config_home/chromium/NativeMessagingHosts")
if [ -d "$config_home/google-chrome" ]; then
  chromium_dirs+=("$config_home/google-chrome/NativeMessagingHosts")
fi
firefox_dir=$HOME/.mozilla/native-messaging-hosts

if [ "$uninstall" = 1 ]; then
  for dir in "${chromium_dirs[@]}" "$firefox_dir"; do
    for n in "$name" "$relay_name"; do
      if [ -f "$dir/$n.json" ]; then
        rm -f "$dir/$n.json"
        echo "Removed $dir/$n.json"
      fi
    done
  done
  exit 0
fi

if [ ${#chromium_ids[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ]; then
  echo "install-native-host.sh: give at least one --chromium-extension-id or --firefox-extension-id" >&2
  exit 2
fi

if [ -z "$host" ]; then
  host="$here/../MacOS/Veldway Extension"
fi
if [ ! -x "$host" ] || [ -d "$host" ]; then
  echo "install-native-host.sh: not an executable: $host" >&2
  exit 1
fi
# Browsers start the host by this path, whatever their working folder.
host=$(cd "$(dirname "$host")" && pwd -P)/$(basename "$host")
case $host in
  *$'\n'* | *'"'* | *\\*) echo "install-native-host.sh: the host path cannot be put in a manifest: $host" >&2; exit 1 ;;
esac
# The control relay sits next to the host.
relay="$(dirname "$host")/Veldway Control"
if [ ! -x "$relay" ]; then
  relay="$here/../MacOS/Veldway Control"
fi
if [ -x "$relay" ]; then
  relay=$(cd "$(dirname "$relay")" && pwd -P)/$(basename "$relay")
  case $relay in
    *$'\n'* | *'"'* | *\\*) relay="" ;;
  esac
else
  relay=""
fi

for id in "${chromium_ids[@]}"; do
  [[ $id =~ ^[a-p]{32}$ ]] || { echo "install-native-host.sh: not a Chromium extension ID: $id" >&2; exit 2; }
done
for id in "${firefox_ids[@]}"; do
  [[ $id =~ ^[A-Za-z0-9._@{}+-]+$ ]] || { echo "install-native-host.sh: not a Firefox add-on ID: $id" >&2; exit 2; }
done

# join PREFIX SUFFIX ITEMS...: the items as the inside of a JSON string list
join() {
  local prefix=$1 suffix=$2 out="" item
  shift 2
  for item in "$@"; do
    out+="${out:+\", \"}$prefix$item$suffix"
  done
  printf '%s' "$out"
}

# write NAME PATH TEMPLATE DIR ALLOWED: the manifest with the host path and the allowed callers
write() {
  local n=$1 path=$2 template=$3 dir=$4 allowed=$5 text
  text=$(<"$template")
  text=${text//__HOST_PATH__/"$path"}
  text=${text//__ALLOWED__/"$allowed"}
  mkdir -p "$dir"
  printf '%s\n' "$text" >"$dir/.$n.json.tmp"
  chmod 644 "$dir/.$n.json.tmp"
  mv -f "$dir/.$n.json.tmp" "$dir/$n.json"
  echo "Wrote $dir/$n.json"
}

# write_both BROWSER DIR ALLOWED: the handler's manifest, and the relay's when it is there
write_both() {
  write "$name" "$host" "$templates/$name.$1.json" "$2" "$3"
  if [ -n "$relay" ]; then
    write "$relay_name" "$relay" "$templates/$relay_name.$1.json" "$2" "$3"
  fi
}

if [ -z "$relay" ]; then
  echo "install-native-host.sh: no control relay next to the host; the extension will not reach the helper" >&2
fi
if [ ${#chromium_ids[@]} -gt 0 ]; then
  for dir in "${chromium_dirs[@]}"; do
    write_both chromium "$dir" "$(join chrome-extension:// / "${chromium_ids[@]}")"
  done
fi
if [ ${#firefox_ids[@]} -gt 0 ]; then
  write_both firefox "$firefox_dir" "$(join "" "" "${firefox_ids[@]}")"
fi
