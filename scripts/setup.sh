#!/usr/bin/env bash
# Installs, with apt-get, what Kelvadon needs on Debian 12 and is not installed yet.
#
#   scripts/setup.sh build   compiler, CMake, Ninja, pkg-config, Qt 6 (with D-Bus),
#                            QtKeychain with libsecret (saved passwords in the desktop's
#                            keyring), GMime 3 (reading and writing MIME messages), ccache,
#                            xdg-utils (xdg-open is the built-in text viewer), and OpenSSL's
#                            library with the system's trusted certificates, which Qt's TLS
#                            uses: enough to build and run
#   scripts/setup.sh test    the above plus GoogleTest, the real servers the integration tests
#                            start privately (Dovecot POP3, aiosmtpd), the openssl command that
#                            makes their test certificates at run time, and Xvfb with openbox,
#                            xdotool and the X11 utilities for the tests under a real window
#                            manager, a D-Bus daemon and GNOME Keyring for the keyring and
#                            notification tests on a private bus, and the validators of the
#                            desktop entry and the AppStream file  (the default)
#   scripts/setup.sh fuzz    the build packages plus clang and its sanitizer and libFuzzer
#                            runtimes, for scripts/fuzz.sh only
#
# Runs apt-get through sudo when not root. Installing Dovecot must not start a system POP3 or
# IMAP server: its service start is held back during the install and, on a systemd machine, the
# service is disabled again when this script was the one to install it. The tests never use
# a system service; they start their own servers on loopback.
set -euo pipefail

build_packages=(cmake g++ ninja-build pkgconf qt6-base-dev qt6-multimedia-dev qtkeychain-qt6-dev qcoro-qt6-dev
                libgmime-3.0-dev libsecret-1-0 fonts-dejavu-core ccache xdg-utils libssl3
                ca-certificates)
test_packages=(libgtest-dev libgmock-dev dovecot-pop3d dovecot-imapd python3-aiosmtpd openssl xvfb xauth openbox
               xdotool x11-utils dbus-daemon gnome-keyring desktop-file-utils appstream)
fuzz_packages=(clang libclang-rt-14-dev)

case "${1:-test}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  fuzz) wanted=("${build_packages[@]}" "${fuzz_packages[@]}") ;;
  *) echo "usage: $0 [build|test|fuzz]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if ((EUID != 0)); then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi

echo "setup: installing ${missing[*]}"
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ " ${missing[*]} " == *" dovecot-"* && ! -e "$policy" ]]; then
  # Exit code 101 tells invoke-rc.d and deb-systemd-invoke not to start services.
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  made_policy=1
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

if ((made_policy)) && [[ -d /run/systemd/system ]]; then
  "${sudo[@]}" systemctl disable --now dovecot.service dovecot.socket >/dev/null 2>&1 || true
fi
