#!/usr/bin/env bash
# Installs, as root, every Debian package the build and the test suite need, and the locales the
# tests run under. Quick when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/packages.txt" | grep -v '^$')

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install.sh: missing packages (run as root): ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Number and date tests also run under the Italian locale.
if ! locale -a 2>/dev/null | grep -qix 'it_IT.utf8'; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install.sh: locale it_IT.UTF-8 missing (run as root)" >&2
        exit 1
    fi
    sed -i -e 's/^# *\(it_IT.UTF-8 UTF-8\)/\1/' -e 's/^# *\(en_US.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^it_IT.UTF-8 UTF-8' /etc/locale.gen || echo 'it_IT.UTF-8 UTF-8' >> /etc/locale.gen
    locale-gen >/dev/null
fi

# Installing slapd and tinyproxy starts system instances; the tests run their own on free ports.
for service in slapd tinyproxy; do
    if [ "$(id -u)" -eq 0 ] && [ -x "/etc/init.d/$service" ]; then
        service "$service" stop >/dev/null 2>&1 || true
        update-rc.d "$service" disable >/dev/null 2>&1 || true
        if command -v systemctl >/dev/null 2>&1; then
            systemctl disable --now "$service" >/dev/null 2>&1 || true
        fi
    fi
done
