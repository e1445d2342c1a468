#!/bin/sh
# Runs a command inside a private D-Bus session with its own gnome-keyring Secret Service, under a
# temporary HOME: the login keyring is made and unlocked with a fixed password fed on standard
# input. The keyring daemon and the bus are stopped when the command ends.
#   with_keyring.sh COMMAND [ARGUMENT...]
set -u
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/run"
chmod 700 "$home/run"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
dbus-run-session -- sh -c '
    printf "%s" "portachiavi di prova" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
        tries=$((tries + 1))
        [ $tries -gt 100 ] && break
        sleep 0.1
    done
    "$@"
    status=$?
    kill $keyring 2>/dev/null
    wait $keyring 2>/dev/null
    exit $status' sh "$@"
