# Reads a winedbg "bt all" and counts the engine's workers by what they are doing: the program's frames are
# named with addr2line, Wine's ntdll frames with its symbol table (both PE files).
#   stacks.py BT_FILE EXE [NTDLL]
import bisect, collections, re, subprocess, sys

bt, exe = sys.argv[1], sys.argv[2]
ntdll = sys.argv[3] if len(sys.argv) > 3 else '/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/ntdll.dll'
syms = []
for line in subprocess.run(['x86_64-w64-mingw32-nm', ntdll], capture_output=True, text=True).stdout.splitlines():
    p = line.split()
    if len(p) == 3 and p[1] in 'tT':
        syms.append((int(p[0], 16), p[2]))
syms.sort()
keys = [a for a, _ in syms]

threads = []
for line in open(bt, errors='replace'):
    if line.startswith('Backtracing for thread'):
        threads.append([])
    m = re.match(r'\s*=?>?\s*\d+ 0x([0-9a-f]+) (.*)', line)
    if m and threads:
        threads[-1].append((int(m.group(1), 16), m.group(2)))
own = sorted({a for t in threads for a, d in t if d.startswith('in ') and 'ntdll' not in d and 'msvcrt' not in d})
names = {}
if own:
    out = subprocess.run(['x86_64-w64-mingw32-addr2line', '-f', '-C', '-e', exe] + [hex(a - 1) for a in own],
                         capture_output=True, text=True).stdout.split('\n')
    for i, a in enumerate(own):
        names[a] = re.sub(r'\(.*', '', out[2 * i])


def name(a, d):
    if a in names:
        return names[a]
    if 'in ntdll' in d and keys and a >= keys[0]:
        return 'ntdll!' + syms[bisect.bisect_right(keys, a) - 1][1]
    return d.split('(')[0]


counts = collections.Counter()
for t in threads:
    frames = [name(a, d) for a, d in t]
    text = ' < '.join(frames)
    if 'upload_worker' not in text and 'download_worker' not in text:
        continue
    phase = 'upload' if 'upload_worker' in text else 'download'
    step = 'TLS handshake' if 'start_tls' in text else 'TCP connect' if 'connect_to' in text else 'transfer'
    if 'RtlpWaitForCriticalSection' in text or 'RtlpUnWaitCriticalSection' in text:
        what = 'heap lock hand-off (' + ('malloc' if 'RtlAllocateHeap' in text else 'free') + ')'
    elif frames and frames[0] == 'ntdll!NtDeviceIoControlFile':
        what = 'socket call'
    else:
        what = 'running ' + (frames[0] if frames else '?')
    counts[f'{phase} worker, {step}: {what}'] += 1
for k, n in counts.most_common():
    print(f'{n:3d}  {k}')
