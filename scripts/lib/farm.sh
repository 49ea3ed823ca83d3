# shellcheck shell=bash
# Sandbox test machines for a farm on one computer: one working directory per
# client, ready for tq_client (or tq_client.exe under Wine) to run in it
# against a controller on 127.0.0.1. Used by scripts/demo and bench/farm.
# Source this file (bash), then:
#
#   farm_client_dir DIR PORT SCANNER [options]
#       Makes DIR (it must not exist yet) a client's working directory:
#         client_windows.ini        every key set, server 127.0.0.1:PORT
#         korvex\korvexcmd[.exe]    the scanner: SCANNER (tools/fake_scanner
#                                   of the client's build); tqcmd[.exe] beside
#                                   the ini is the same program, for scans
#                                   after an engine update
#         updates\full\             main.kov ("Version: " header and the
#                                   signatures of --signature) and ravlo.dat
#                                   (an <ENGINESET> block with VERSION=), the
#                                   full update's staging sources
#         updates\incremental\      main.kov one version newer
#         updates\velk\e2\windows\  ravlo.dat of a newer engine: an engine
#                                   update task "e2|PARAMETERS" brings it in
#         samples\set1..3\          folders to scan: clean files (set2\
#                                   invoice.txt, set2\flagged.bin, ...), which
#                                   the scanner flags only when a signature of
#                                   the definitions matches
#         logs\, fp\DATE\          the scanner's reports; collected files, in
#                                   the sub-folder named after the definitions
#                                   date (the client does not make it); or
#                                   the folders of --logs and --fp
#       The client copies the staging list into place when it starts, so it
#       registers with the versions above.
#       Options:
#         --windows          for the Windows build: CRLF line ends, the scanner
#                            named korvexcmd.exe
#         --taskkill PATH    the Windows build's tools/taskkill.exe, put beside
#                            the ini (Wine's own taskkill rejects /T)
#         --link             symlink the scanner instead of copying it (Linux;
#                            saves space in large farms)
#         --scan-ms N        every scanner run takes N ms (default 500)
#         --exit N           every scanner run ends with exit code N (default:
#                            the scanner's own, 0 clean and 1 flagged)
#         --kov-version V    definitions version (default 7.10.1.23)
#         --engine-version V engine version (default 8.2.4.10)
#         --defs-date DATE   definitions date, "YYYY-MM-DD HH:MM:SS" in the
#                            clients' local time (default 2024-05-06 07:08:09)
#         --signature "NAME HEX"
#                            a signature of the definitions (repeatable;
#                            farm_hex makes HEX of a text)
#         --logs DIR, --fp DIR
#                            the folders for "[save logfile to]" and "[save
#                            false positives to]", shared by many clients as
#                            a farm's network shares are (default .\logs\
#                            and .\fp\ of the client); a Windows client sees
#                            DIR through Wine's drive Z:
#
#   farm_definitions FILE VERSION DATE [SIGNATURE...]
#       Writes a definitions file: a header with "Version: VERSION", one line
#       "sig NAME HEX" per SIGNATURE ("NAME HEX"), modified at DATE.
#
#   farm_date_folder DATE
#       Prints the folder name the client gives DATE ("2024.05.06_07.08.09").
#
#   farm_hex TEXT
#       Prints the bytes of TEXT in hexadecimal, as a signature gives them.
#
#   farm_set_port DIR PORT
#       Points the client of DIR at another port (rewrites the value under
#       "[server port]" in its ini).
#
#   farm_free_port
#       Prints a TCP port of 127.0.0.1 that nothing listens on or uses now
#       (from /proc/net/tcp*; a program may still take it before we bind).
#
#   farm_port_listening PORT
#       True when some socket of this machine listens on TCP PORT.

farm_hex() {
    printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'
}

farm_date_folder() {
    date -d "$1" +%Y.%m.%d_%H.%M.%S
}

farm_definitions() {
    local file=$1 version=$2 defs_date=$3
    shift 3 || return 2
    {
        printf '; definitions of the demo scanner\nVersion: %s\n' "$version"
        local sig
        for sig in "$@"; do
            printf 'sig %s\n' "$sig"
        done
    } >"$file" || return 1
    touch -d "$defs_date" "$file"
}

# A folder of the controller's machine as a client's ini names it: as it is
# for a Linux client, on Wine's drive Z: with backslashes for a Windows one.
farm_ini_folder() {
    local dir=$1 windows=$2
    if [ "$windows" = 1 ]; then
        printf '%s%s%s' Z: "${dir//\//\\}" "\\"
    else
        printf '%s/' "$dir"
    fi
}

farm_client_dir() {
    local dir=$1 port=$2 scanner=$3
    shift 3 || return 2
    local windows=0 taskkill="" link=0 scan_ms=500 exit_code=""
    local kov_version=7.10.1.23 engine_version=8.2.4.10 defs_date="2024-05-06 07:08:09"
    local logs="" fp="" signatures=()
    while [ $# -gt 0 ]; do
        case $1 in
        --windows) windows=1 ;;
        --taskkill) taskkill=$2; shift ;;
        --link) link=1 ;;
        --scan-ms) scan_ms=$2; shift ;;
        --exit) exit_code=$2; shift ;;
        --kov-version) kov_version=$2; shift ;;
        --engine-version) engine_version=$2; shift ;;
        --defs-date) defs_date=$2; shift ;;
        --signature) signatures+=("$2"); shift ;;
        --logs) logs=$(realpath -m "$2"); shift ;;
        --fp) fp=$(realpath -m "$2"); shift ;;
        *) echo "farm_client_dir: unknown option: $1" >&2; return 2 ;;
        esac
        shift
    done
    if [ -e "$dir" ]; then
        echo "farm_client_dir: $dir exists already" >&2
        return 1
    fi
    if [ ! -x "$scanner" ]; then
        echo "farm_client_dir: no scanner program at $scanner" >&2
        return 1
    fi
    scanner=$(realpath "$scanner")

    local exe="" nl=$'\n'
    if [ $windows = 1 ]; then
        exe=.exe
        nl=$'\r\n'
    fi
    mkdir -p "$dir"/{korvex,updates/full,updates/incremental,updates/velk/e2/windows} \
        "$dir"/samples/{set1,set2,set3} || return 1
    local logs_ini=".\\logs\\" fp_ini=".\\fp\\"
    if [ -n "$logs" ]; then
        logs_ini=$(farm_ini_folder "$logs" $windows)
    else
        logs=$dir/logs
    fi
    if [ -n "$fp" ]; then
        fp_ini=$(farm_ini_folder "$fp" $windows)
    else
        fp=$dir/fp
    fi
    mkdir -p "$logs" "$fp" || return 1

    # The scanner under the name the ini gives it, and tqcmd for the velk
    # command line. A symlink keeps its own name as the process's name, so a
    # stop ("taskkill /IM korvexcmd") finds it.
    local name
    for name in "korvex/korvexcmd$exe" "tqcmd$exe"; do
        if [ $link = 1 ]; then
            ln -s "$scanner" "$dir/$name" || return 1
        else
            cp "$scanner" "$dir/$name" || return 1
        fi
    done
    if [ -n "$taskkill" ]; then
        cp "$taskkill" "$dir/taskkill.exe" || return 1
    fi

    # Definitions and engine files as the scanner's installation holds them.
    farm_definitions "$dir/updates/full/main.kov" "$kov_version" "$defs_date" \
        ${signatures[@]+"${signatures[@]}"} || return 1
    printf '<ENGINESET>\nNAME=main\nVERSION=%s\n</ENGINESET>\n' "$engine_version" \
        >"$dir/updates/full/ravlo.dat"
    farm_definitions "$dir/updates/incremental/main.kov" "$kov_version.1" "$defs_date 1 hour" \
        ${signatures[@]+"${signatures[@]}"} || return 1
    printf '<ENGINESET>\nNAME=main\nVERSION=%s.1\n</ENGINESET>\n' "$engine_version" \
        >"$dir/updates/velk/e2/windows/ravlo.dat"
    # The client files collected flags under fp\DATE\ (the definitions date)
    # and does not make that folder itself: make it for both updates.
    mkdir -p "$fp/$(farm_date_folder "$defs_date")" "$fp/$(farm_date_folder "$defs_date 1 hour")" ||
        return 1

    # Clean files to scan; the scanner flags one only when a signature of
    # the definitions in place matches it.
    printf 'Read me first: the samples of this machine are clean files.\n' >"$dir/samples/set1/readme.txt"
    printf 'Meeting notes\n- order more paper\n- call the printer service\n' >"$dir/samples/set1/notes.txt"
    printf 'Dear customer,\nthank you for your letter of May 3rd.\n' >"$dir/samples/set1/letter.txt"
    printf 'Invoice 2024-0815\nTotal: 1,234.50 EUR\nPlease transfer the amount within 14 days.\n' \
        >"$dir/samples/set2/invoice.txt"
    printf '[setup]\nlanguage=en\nshortcuts=yes\n' >"$dir/samples/set2/setup.ini"
    printf 'a clean file that the scanner flagged: a false positive to collect\n' \
        >"$dir/samples/set2/flagged.bin"
    printf 'month,visitors\nJanuary,1200\nFebruary,1350\n' >"$dir/samples/set3/report.csv"
    printf 'Pancakes: flour, milk, two eggs, a pinch of salt.\n' >"$dir/samples/set3/recipe.txt"
    printf 'todo: water the plants\n' >"$dir/samples/set3/todo.txt"

    # Every key of client_windows.ini (see examples/client_windows.ini).
    # The call parameters go into every scanner command line; those of the
    # fake scanner set how long a run takes (and how it ends).
    local params="-all -heur --fake-sleep-ms=$scan_ms"
    [ -n "$exit_code" ] && params+=" --fake-exit=$exit_code"
    {
        printf '%s' "; generated by scripts/lib/farm.sh$nl"
        printf '%s' "[call parameter]$nl$params$nl"
        printf '%s' "[path velk engine]$nl.\\updates\\velk\\$nl"
        printf '%s' "[files to copy before begin test mono]$nl"
        printf '%s' ".\\updates\\full\\main.kov->.\\korvex\\main.kov$nl"
        printf '%s' ".\\updates\\full\\ravlo.dat->.\\korvex\\ravlo.dat$nl$nl"
        printf '%s' "[files to copy before begin test ikov]$nl"
        printf '%s' ".\\updates\\incremental\\main.kov->.\\korvex\\main.kov$nl$nl"
        printf '%s' "[pathes to scan]$nl"
        printf '%s' ".\\samples\\set1\\$nl.\\samples\\set2\\$nl.\\samples\\set3\\$nl$nl"
        printf '%s' "[save logfile to]$nl$logs_ini$nl"
        printf '%s' "[save false positives to]$nl$fp_ini$nl"
        printf '%s' "[server ip]${nl}127.0.0.1$nl"
        printf '%s' "[server port]$nl$port$nl"
        printf '%s' "[korvex path]$nl.\\korvex\\$nl"
        printf '%s' "[scanner name]${nl}korvexcmd$exe$nl"
    } >"$dir/client_windows.ini"
}

farm_set_port() {
    local ini=$1/client_windows.ini port=$2
    awk -v port="$port" '
        take { cr = /\r$/ ? "\r" : ""; print port cr; take = 0; next }
        /^\[server port\]/ { take = 1 }
        { print }' "$ini" >"$ini.new" && mv "$ini.new" "$ini"
}

# "PORT STATE" of every TCP socket of this machine (any address), one a
# line, the port in decimal, the state in hex as the kernel gives it (0A is
# LISTEN).
farm_tcp_ports() {
    local f sl local_addr rest state
    for f in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$f" ] || continue
        while read -r sl local_addr rest state _; do
            [ "$sl" = sl ] && continue
            echo "$((16#${local_addr##*:})) $state"
        done <"$f"
    done
}

farm_free_port() {
    local used port
    used=" $(farm_tcp_ports | cut -d' ' -f1 | sort -un | tr '\n' ' ') "
    for _ in $(seq 1 200); do
        port=$((20000 + RANDOM % 30000))
        case $used in
        *" $port "*) ;;
        *) echo "$port"; return 0 ;;
        esac
    done
    return 1
}

farm_port_listening() {
    # All of the list first: grep -q would end the pipe early, which a
    # caller's pipefail takes for a failure.
    local ports
    ports=$(farm_tcp_ports)
    grep -qx "$1 0A" <<<"$ports"
}
