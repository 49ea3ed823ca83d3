# shellcheck shell=bash
# Source this file (bash); usable_cpus prints how many CPUs a run may use.

# The CPUs this run may use: the affinity mask (nproc), capped by a cgroup
# CPU quota where one is set (a container often sees every CPU of its host
# but may use only a few of them).
usable_cpus() {
    local n quota period own own_v1 f v1
    n=$(nproc)
    own=$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null || true)
    own_v1=$(sed -n 's/^[0-9]*:\([^:]*,\)\{0,1\}cpu\(,[^:]*\)\{0,1\}://p' /proc/self/cgroup 2>/dev/null || true)
    # cgroup v2 "quota period" (or "max period"), then cgroup v1; the files
    # of the root and of this process's own group.
    while read -r quota period; do
        if [[ $quota =~ ^[0-9]+$ && $period =~ ^[1-9][0-9]*$ ]]; then
            quota=$(((quota + period - 1) / period))
            [ "$quota" -lt "$n" ] && n=$quota
        fi
    done < <(
        for f in /sys/fs/cgroup/cpu.max "/sys/fs/cgroup$own/cpu.max"; do
            [ -r "$f" ] && cat "$f"
        done
        for v1 in /sys/fs/cgroup/cpu "/sys/fs/cgroup/cpu$own_v1"; do
            [ -r "$v1/cpu.cfs_quota_us" ] && [ -r "$v1/cpu.cfs_period_us" ] &&
                echo "$(cat "$v1/cpu.cfs_quota_us") $(cat "$v1/cpu.cfs_period_us")"
        done
        true
    )
    [ "$n" -ge 1 ] || n=1
    echo "$n"
}
