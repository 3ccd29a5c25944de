#!/usr/bin/env bash
# Starts a real single-node Slurm cluster on loopback (munged, slurmctld,
# slurmd, configured from slurm.conf.in beside this script), submits
# examples/qent_array.sh as a job array over several images, one of them
# broken, and checks that every good image's feature file equals the tool's
# direct run, that the broken one fails alone, naming its image, and that a
# task is confined to the CPUs it was given.  Every daemon it started is
# stopped at the end, also when a check fails.
#
# usage: slurm_array_test.sh QENT SOURCE_DIR WORK_DIR
#
# Exits 77 (skipped) when not run as root or without Slurm (slurm-wlm),
# munge or python3, unless QENT_REQUIRE_TOOLS=1, which makes that a failure.
set -euo pipefail

qent=$(realpath "$1")
src=$(realpath "$2")
work=$3

source "$src/tests/tools/skip.sh"
[ "$(id -u)" -eq 0 ] || qent_skip "not root: the Slurm daemons of this test run as root"
for tool in munged slurmctld slurmd sbatch scontrol scancel sinfo python3; do
  command -v "$tool" >/dev/null || qent_skip "$tool not found (Debian: slurm-wlm munge python3)"
done

rm -rf "$work"
mkdir -p "$work/images"
work=$(realpath "$work")
# The daemons' directory: munged wants the directory of its socket open to
# all and its key private, so it lives in a directory of its own.
run=$(mktemp -d "${TMPDIR:-/tmp}/qent-slurm.XXXXXX")
chmod 755 "$run"
mkdir -p "$run/state" "$run/spool" "$run/log" "$run/munge" "$run/munge-socket"
chmod 700 "$run/munge"
chmod 755 "$run/munge-socket"

pids=()
export SLURM_CONF=$run/slurm.conf
cleanup() {
  local status=$?
  set +e
  if [ -n "${ctld_pid:-}" ]; then
    scancel --quiet --full --user=root 2>/dev/null
  fi
  # Newest first: slurmd, slurmctld, then munged, which both need to the end.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.2
    done
    kill -9 "${pids[i]}" 2>/dev/null
  done
  if [ "$status" -ne 0 ]; then
    for log in "$run"/log/*.log; do
      [ -f "$log" ] && { echo "---- $log"; tail -n 20 "$log"; }
    done
  fi
  rm -rf "$run"
  exit "$status"
}
trap cleanup EXIT
# A signal ends the script through exit, so that the daemons are stopped too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Daemon pid files are written once the daemon has detached.
pid_of() {
  for _ in $(seq 50); do
    [ -s "$1" ] && { cat "$1"; return; }
    sleep 0.2
  done
  echo "no pid file $1" >&2
  return 1
}

dd if=/dev/urandom of="$run/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$run/munge/munge.key"
munged --socket="$run/munge-socket/munge.socket" --key-file="$run/munge/munge.key" \
  --pid-file="$run/munge/munged.pid" --log-file="$run/log/munged.log" \
  --seed-file="$run/munge/munged.seed"
pids+=("$(pid_of "$run/munge/munged.pid")")

# Two free loopback ports, so that this cluster meets no other on the machine.
read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
# The node as slurmd finds it (CPUs, sockets, cores, memory), named localhost.
node=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]*/NodeName=localhost NodeAddr=127.0.0.1/')
sed -e "s|@DIR@|$run|g" -e "s|@CTLD_PORT@|$ctld_port|" -e "s|@SLURMD_PORT@|$slurmd_port|" \
  -e "s|@NODE@|$node|" "$src/tests/slurm/slurm.conf.in" >"$SLURM_CONF"

slurmctld -f "$SLURM_CONF"
ctld_pid=$(pid_of "$run/slurmctld.pid")
pids+=("$ctld_pid")
slurmd -f "$SLURM_CONF" -N localhost
pids+=("$(pid_of "$run/slurmd.pid")")

state=
for _ in $(seq 100); do
  state=$(sinfo --noheader --nodes=localhost --format=%T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.3
done
[ "$state" = idle ] || { echo "the node did not come up: state '$state'"; exit 1; }

# Images: the mosaic, and its bytes rotated by a few offsets so that every
# image differs; one path holds a space.  The last one is short.
mosaic=$src/examples/mosaic-512.raw
mask=$src/examples/mosaic-512-mask.raw
images=()
for shift in 0 1000 77777 131072; do
  image=$work/images/mosaic-$shift.raw
  [ "$shift" -eq 131072 ] && image="$work/images/mosaic with space.raw"
  { tail -c +$((shift + 1)) "$mosaic"; head -c "$shift" "$mosaic"; } >"$image"
  images+=("$image")
done
broken=$work/images/broken.raw
head -c 1000 "$mosaic" >"$broken"
printf '%s\n' "${images[@]}" "$broken" >"$work/images.txt"
args=(512 512 16 32 32 1)

mkdir -p "$work/expected"
for i in "${!images[@]}"; do
  "$qent" "${images[i]}" "$work/expected/$i.txt" "$mask" "${args[@]}" >/dev/null
done

# The job array: one task per line of the list, two CPUs each.  Slurm opens
# the logs in a directory that must exist.
mkdir -p "$work/logs"
status=0
job=$(cd "$work" && QENT=$qent timeout 300 sbatch --parsable --wait --array=0-4 \
  --cpus-per-task=2 --output="$work/logs/qent-%A_%a.out" \
  "$src/examples/qent_array.sh" images.txt "$mask" "${args[@]}") || status=$?
echo "job array $job: sbatch --wait status $status"
[ "$status" -ne 124 ] || { echo "the job array did not finish within 300 s"; exit 1; }

for i in "${!images[@]}"; do
  cmp "$work/expected/$i.txt" "${images[i]%.raw}_features.txt"
done
[ ! -e "${broken%.raw}_features.txt" ] || { echo "the broken image got a feature file"; exit 1; }

# Each task's end as Slurm records it: the broken one alone failed, with the
# tool's status for a short band (254), and its log names the image.
for i in 0 1 2 3 4; do
  line=$(scontrol show job --oneliner "${job}_$i")
  task_state=$(grep -o 'JobState=[A-Z]*' <<<"$line")
  exit_code=$(grep -o ' ExitCode=[0-9:]*' <<<"$line")
  if [ "$i" -eq 4 ]; then
    [ "$task_state" = JobState=FAILED ] && [ "$exit_code" = " ExitCode=254:0" ] ||
      { echo "task 4: expected FAILED with 254, got $task_state$exit_code"; exit 1; }
  else
    [ "$task_state" = JobState=COMPLETED ] ||
      { echo "task $i: expected COMPLETED, got $task_state$exit_code"; exit 1; }
  fi
done
grep -q "task 4: $broken: QENT failed with status 254" "$work/logs/qent-${job}_4.out"
grep -q "Error reading band-0 file" "$work/logs/qent-${job}_4.out"
[ "$status" -ne 0 ] || { echo "sbatch --wait reported success over a failed task"; exit 1; }

# A task sees the CPUs it was given, and no more: the tool's threads keep
# to --cpus-per-task.
# (nproc would report OMP_NUM_THREADS instead, were it set: the task's
# environment is the submitter's.)
cpus=$(timeout 120 sbatch --wait --cpus-per-task=2 --output="$work/logs/nproc.out" \
  --wrap "env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc" \
  >/dev/null && cat "$work/logs/nproc.out")
[ "$cpus" = 2 ] || { echo "a task of 2 CPUs sees $cpus"; exit 1; }

echo "Slurm job array example passed"
