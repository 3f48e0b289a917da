#!/usr/bin/env bash
# Installs what the build, the application and the tests need, and only what is missing.
# Safe to run again and again: a machine that has everything is left untouched.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config
  # the release link orders start-up code first (cmake/startup-order.txt)
  lld
  nlohmann-json3-dev
  libsqlite3-dev sqlite3
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev ca-certificates
  libidn2-dev
  # the training upload benchmark compares against curl itself
  curl
  # the release server benchmark drives its load with wrk
  wrk
  libssl-dev
  libfmt-dev
  libhowardhinnant-date-dev
  libre2-dev
  libzip-dev
  libpugixml-dev
  # workbook sheets are parsed as they inflate
  libexpat1-dev
  # workbook benchmarks, the committed xls fixture and the corpus of workbooks from ordinary writers
  python3-openpyxl python3-xlrd python3-xlwt python3-odf python3-xlsxwriter
  # the dataset benchmark's delimited-text memory reference
  python3-pandas
  # the CPU task-model runtime (resources/task-model-runtime)
  python3 python3-numpy
  libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # the window tests click and type through the X server's XTest extension
  libx11-dev libxtst-dev
  libsecret-1-dev
  # the secret-store tests start their own keyring on a private session bus
  gnome-keyring dbus-daemon
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev
  nodejs
  xvfb xauth
  locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come from Debian or be installed on its own; either serves.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Number parsing is tested under a German locale, which this one adds when it is missing.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: could not add the de_DE.UTF-8 locale"
fi

# The front end's packages, once it exists; the lock file keeps installs repeatable.
if [ -f "$here/frontend/package.json" ]; then
  stamp="$here/frontend/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$here/frontend/package-lock.json" -nt "$stamp" ] || [ "$here/frontend/package.json" -nt "$stamp" ]; then
    if [ -f "$here/frontend/package-lock.json" ]; then
      (cd "$here/frontend" && npm ci --no-audit --no-fund)
    else
      (cd "$here/frontend" && npm install --no-audit --no-fund)
    fi
    touch "$stamp"
  fi
fi

# The command-line tool's own packages, locked (none at present); the tool loads them from
# resources/tarnquiver-cli/node_modules at run time.
cli="$here/resources/tarnquiver-cli"
if [ -f "$cli/package-lock.json" ]; then
  stamp="$cli/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$cli/package-lock.json" -nt "$stamp" ] || [ "$cli/package.json" -nt "$stamp" ]; then
    (cd "$cli" && npm ci --no-audit --no-fund)
    # npm makes no folder for a lock without packages.
    mkdir -p "$cli/node_modules"
    touch "$stamp"
  fi
fi

# The MCP client that the endpoint's interoperability test drives (a test dependency only).
client="$here/tests/mcp-client"
if [ -f "$client/package-lock.json" ]; then
  stamp="$client/node_modules/.setup-stamp"
  if [ ! -f "$stamp" ] || [ "$client/package-lock.json" -nt "$stamp" ] || [ "$client/package.json" -nt "$stamp" ]; then
    (cd "$client" && npm ci --no-audit --no-fund)
    touch "$stamp"
  fi
fi
