// Replies reach the browser as they arrive: the built program hands a body on
// record by record, a second browser asking for the same document while it is
// arriving is served from the same transfer, and a browser that stops reading
// slows the server down instead of filling the gateway's memory. The origin is
// a small Python server written into the test's folder; the browser a Python
// socket client that reports what it saw, one "name=value" per line.
#include <gmock/gmock.h>

#include <map>

#include "origin.h"
#include "program.h"

namespace {

// The origin. "/gated/N[/FLAG]": N bytes of a fixed pattern with their
// length, the first 256 KB at once, the rest only once the file FLAG
// ("client-has-bytes" when not given) exists (waiting at most 60 s; the
// wait's end goes to events.txt), then in small pieces. "/chunked/N[/FLAG]"
// and "/close/N[/FLAG]": the same, framed by chunks of 64 KB or by the close
// (an HTTP/1.0 reply without length), the rest sent slowly. "/slow/N": the
// bytes in 64 KB pieces with a pause after each. "/fast/N": as fast as the
// connection takes them, the bytes sent so far written to sent.txt.
// "/range/N[/FLAG]", "/missing/N[/FLAG]" and "/page/N[/FLAG]": held back as
// "/gated/", the first the "206" answer to the request's "Range: bytes=S-"
// (the bytes from S on), the second N bytes of a "404" page, the third an
// HTML page of N bytes; "/headless/N[/FLAG]" the same bytes without any head,
// to the close (an old server's reply); "/push/N" N bytes sent at once as
// multipart/x-mixed-replace to the close. "/upload/N": takes a body of
// N bytes, makes the file origin-has-bytes once it has 1 MB of it and then
// reads nothing for 2 s; answers "<bytes> <sha256>" of what it read.
// "/chunkedupload/0": the same for a body in chunks (up to the last chunk),
// its answer followed by the framing the body came in ("chunks" or "length").
// "/early/N": answers "200 OK" with the body "early" at once, without
// reading the request's body. Every
// request line goes to requests.txt.
constexpr const char* kOriginServe = R"PY(
def pattern(n):
  block = bytes((i * 7 + i // 256) & 0xff for i in range(65536))
  return (block * (n // len(block) + 1))[:n]
def serve(c, peer):
  c.settimeout(120)
  try:
    data = read_head(c)
    if data is None:
      return
    line = data.split(b'\r\n')[0].decode('latin-1')
    log('requests.txt', line)
    target = line.split(' ')[1]
    if '://' in target:
      # Asked as an upstream proxy: the path of the URL.
      target = target.split('://', 1)[1].partition('/')[2]
    parts = target.lstrip('/').split('?')[0].split('/')
    kind, n = parts[0], int(parts[1])
    flag = os.path.join(folder, parts[2] if len(parts) > 2 else 'client-has-bytes')
    if kind == 'early':
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly')
      return
    if kind == 'chunkedupload':
      import hashlib
      head, _, early = data.partition(b'\r\n\r\n')
      framing = b'chunks' if b'transfer-encoding: chunked' in head.lower() else b'length'
      f = c.makefile('rb')
      pending = [early]
      def take_line():
        if b'\n' in pending[0]:
          line, _, pending[0] = pending[0].partition(b'\n')
          return line
        line, pending[0] = pending[0], b''
        return line + f.readline(1024).rstrip(b'\n')
      def take(n):
        got, pending[0] = pending[0][:n], pending[0][n:]
        return got + (f.read(n - len(got)) if len(got) < n else b'')
      digest = hashlib.sha256()
      count, told = 0, False
      # At most 2 GB of chunks, each of at least one byte.
      for _ in range(1 << 31):
        size = int(take_line().split(b';')[0].strip() or b'0', 16)
        if size == 0:
          take_line()
          break
        piece = take(size)
        take(2)
        if len(piece) < size:
          break
        count += size
        digest.update(piece)
        if not told and count >= 1 << 20:
          open(os.path.join(folder, 'origin-has-bytes'), 'w').close()
          told = True
          time.sleep(2)
      log('events.txt', 'received %d' % count)
      text = b'%d %s %s' % (count, digest.hexdigest().encode(), framing)
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s' % (len(text), text))
      return
    if kind == 'upload':
      import hashlib
      got = data.partition(b'\r\n\r\n')[2]
      digest = hashlib.sha256(got)
      count, told = len(got), False
      # At most n bytes, in reads of at least one byte each.
      while count < n:
        if not told and count >= 1 << 20:
          open(os.path.join(folder, 'origin-has-bytes'), 'w').close()
          told = True
          time.sleep(2)
        more = c.recv(min(1 << 20, n - count))
        if not more:
          break
        count += len(more)
        digest.update(more)
      log('events.txt', 'received %d' % count)
      text = b'%d %s' % (count, digest.hexdigest().encode())
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s' % (len(text), text))
      return
    body = pattern(n)
    if kind == 'broken':
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' % n +
                body[:n // 2])
      log('events.txt', 'broke off')
      return
    if kind == 'range':
      start = 0
      for field in data.split(b'\r\n')[1:]:
        name, _, value = field.partition(b':')
        if name.strip().lower() == b'range':
          start = int(value.strip()[len('bytes='):].split(b'-')[0])
      body = body[start:]
      c.sendall(b'HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\n'
                b'Content-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n' % (start, n - 1, n, n - start))
      n -= start
      send = c.sendall
    elif kind == 'missing':
      c.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n' % n)
      send = c.sendall
    elif kind == 'page':
      body = (b'<html><head><title>page</title></head><body>' + body)[:n]
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n' % n)
      send = c.sendall
    elif kind == 'links':
      body = links_page(n)
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n' % n)
      send = c.sendall
    elif kind == 'headless':
      send = c.sendall
    elif kind == 'push':
      c.sendall(b'HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n'
                b'Cache-Control: max-age=600\r\n\r\n')
      send = c.sendall
    elif kind == 'chunked':
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n'
                b'Cache-Control: max-age=600\r\n\r\n')
      send = lambda piece: c.sendall(b'%x\r\n%s\r\n' % (len(piece), piece))
    elif kind == 'close':
      c.sendall(b'HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: max-age=600\r\n\r\n')
      send = c.sendall
    else:
      c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n'
                b'Cache-Control: max-age=600\r\n\r\n' % n)
      send = c.sendall
    at = 0
    if kind in ('gated', 'chunked', 'close', 'range', 'missing', 'page', 'headless', 'links'):
      while at < 262144:
        send(body[at:at + 65536])
        at += 65536
      for _ in range(1200):
        if os.path.exists(flag):
          break
        time.sleep(0.05)
      log('events.txt', 'signal' if os.path.exists(flag) else 'no signal')
    step = 65536
    while at < n:
      send(body[at:at + step])
      at += step
      if kind == 'slow':
        time.sleep(0.02)
      if kind in ('chunked', 'close'):
        time.sleep(0.002)
      if kind == 'fast':
        # Written whole and then renamed: a reader never finds it empty.
        with open(os.path.join(folder, 'sent.tmp'), 'w') as f:
          f.write(str(min(at, n)))
        os.replace(os.path.join(folder, 'sent.tmp'), os.path.join(folder, 'sent.txt'))
    if kind == 'chunked':
      c.sendall(b'0\r\n\r\n')
    log('events.txt', 'sent all ' + kind)
  except OSError:
    log('events.txt', 'cut ' + kind)
  finally:
    c.close()
)PY";

// An HTML page of n bytes (both the origin and the browser make it): an
// embedded image at its start, a link at its very end, the pattern between
// them without a "<" (no tag of it swallows the last one).
constexpr const char* kLinksPage = R"PY(
def links_page(n):
  head = b'<html><head><title>links</title></head><body><img src="/fast/1001">'
  tail = b'<a href="/fast/2002">last</a></body></html>'
  return head + pattern(n - len(head) - len(tail)).replace(b'<', b' ') + tail
)PY";

// The browser. Arguments: proxy port, origin port, gateway pid, folder, case.
// Every socket read waits at most 60 s; every loop ends with its data.
constexpr const char* kClient = R"PY(
import hashlib, os, signal, socket, sys, threading, time
proxy, origin, pid, folder, case = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
def ask_head(path, receive_buffer=0, extra='', scheme='http'):
  # (A small receive buffer, set before the connection, makes a slow reader.)
  s = socket.socket()
  if receive_buffer:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
  s.settimeout(60)
  s.connect(('127.0.0.1', proxy))
  s.sendall(('GET %s://127.0.0.1:%d/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n%s\r\n'
             % (scheme, origin, path, extra)).encode())
  head = b''
  while b'\r\n\r\n' not in head and len(head) < 65536:
    more = s.recv(65536)
    if not more:
      break
    head += more
  head, _, rest = head.partition(b'\r\n\r\n')
  fields = {}
  for line in head.split(b'\r\n')[1:]:
    name, _, value = line.partition(b':')
    fields[name.strip().lower().decode('latin-1')] = value.strip().decode('latin-1')
  return s, head.split(b'\r\n')[0].decode('latin-1'), fields, rest
def ask(path):
  s, status, fields, rest = ask_head(path)
  return s, status, int(fields.get('content-length', '-1')), rest
def first_bytes(s, got):
  while not got:
    more = s.recv(65536)
    if not more:
      break
    got += more
  return got
def read_to_close(s, got, digest):
  # At most 2 GB of reads of at least a byte each, every one within 60 s.
  count = len(got)
  digest.update(got)
  for _ in range(1 << 31):
    more = s.recv(1 << 20)
    if not more:
      break
    count += len(more)
    digest.update(more)
  s.close()
  return count
def framing(fields):
  return ','.join(name for name in ('content-length', 'transfer-encoding') if name in fields) or 'close'
def read_all(s):
  # What the socket gives until its close, in at most 1000 reads.
  got = b''
  for _ in range(1000):
    more = s.recv(65536)
    if not more:
      break
    got += more
  s.close()
  return got
def events():
  with open(os.path.join(folder, 'events.txt')) as f:
    return f.read()
def queued_towards_gateway():
  # The bytes of the origin's connections still in the kernel: unsent in the
  # origin's socket, or received but not yet read by the gateway. (What the
  # kernel keeps for a socket is its own choice, up to the system's limits.)
  total = 0
  for name in ('/proc/net/tcp', '/proc/net/tcp6'):
    try:
      with open(name) as f:
        rows = f.read().splitlines()[1:]
    except OSError:
      continue
    for row in rows[:100000]:
      fields = row.split()
      local, remote = int(fields[1].split(':')[1], 16), int(fields[2].split(':')[1], 16)
      tx, rx = (int(v, 16) for v in fields[4].split(':'))
      if local == origin:
        total += tx
      elif remote == origin:
        total += rx
  return total
def read_rest(s, length, got, digest, pause_after=-1, pause=0.0):
  count = len(got)
  digest.update(got)
  paused = False
  while count < length:
    if not paused and pause_after >= 0 and count >= pause_after:
      paused = True
      time.sleep(pause)
      print('peak_while_paused_kb=%d' % peak_kb())
      with open(os.path.join(folder, 'sent.txt')) as f:
        sent = f.read().strip()
      print('origin_sent_while_paused=%s' % sent)
      print('gateway_took_while_paused=%d' % (int(sent) - queued_towards_gateway()))
    more = s.recv(1 << 20)
    if not more:
      break
    count += len(more)
    digest.update(more)
  return count
def whole(path, n, receive_buffer=0, **kw):
  s, status, fields, rest = ask_head(path, receive_buffer)
  length = int(fields.get('content-length', '-1'))
  digest = hashlib.sha256()
  count = read_rest(s, length, rest, digest, **kw)
  s.close()
  return status, length, count, digest.hexdigest()
def submit(path, output=None, extra=''):
  # A request the gateway runs itself, submitted with its request form: the
  # form's answer's status line.
  a = socket.create_connection(('127.0.0.1', proxy), timeout=60)
  form = ('start=now&frequency=never&duration=once%s%s&web_url=http://127.0.0.1:%d/%s'
          % ('&savetofile=' + output if output else '', extra, origin, path))
  a.sendall(('POST http://wendrake/Gateway-User-Request HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n'
             'Content-Length: %d\r\n\r\n%s' % (len(form), form)).encode())
  return read_all(a).split(b'\r\n')[0].decode('latin-1')
def asked(path):
  # How often the origin was asked for the path.
  if not os.path.exists(os.path.join(folder, 'requests.txt')):
    return 0
  with open(os.path.join(folder, 'requests.txt')) as f:
    return f.read().count('GET /%s ' % path)
if case == 'gated':
  n = 50 << 20
  # The gateway's pools and threads settle on a first transfer.
  whole('fast/%d' % (8 << 20), 8 << 20)
  before = peak_kb()
  s, status, length, rest = ask('gated/%d' % n)
  digest = hashlib.sha256()
  got = first_bytes(s, rest)
  print('first_bytes=%d' % len(got))
  open(os.path.join(folder, 'client-has-bytes'), 'w').close()
  count = read_rest(s, length, got, digest)
  s.close()
  print('status=%s' % status)
  print('length=%d' % length)
  print('count=%d' % count)
  print('same=%d' % (digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest()))
  print('peak_growth_kb=%d' % (peak_kb() - before))
elif case in ('range', 'missing', 'page', 'ftp', 'links'):
  # A range the browser asked for, a page of another status than 200, an
  # HTML page and an ftp:// file an upstream proxy answers reach the browser
  # while the origin (the proxy) still holds the rest back.
  n = 50 << 20
  start = 1000 if case == 'range' else 0
  kind = 'gated' if case == 'ftp' else case
  whole('fast/%d' % (8 << 20), 8 << 20)
  before = peak_kb()
  s, status, fields, rest = ask_head('%s/%d' % (kind, n), extra='Range: bytes=%d-\r\n' % start if start else '',
                                     scheme='ftp' if case == 'ftp' else 'http')
  got = first_bytes(s, rest)
  print('first_bytes=%d' % len(got))
  done = os.path.exists(os.path.join(folder, 'events.txt')) and 'sent all ' + kind in events()
  print('origin_done_at_first_bytes=%d' % done)
  open(os.path.join(folder, 'client-has-bytes'), 'w').close()
  length = int(fields.get('content-length', '-1'))
  digest = hashlib.sha256()
  count = read_rest(s, length, got, digest)
  # (A browser that asked for a page whose links are fetched stays, as one
  # showing the page does, while they are fetched.)
  if case != 'links':
    s.close()
  print('status=%s' % status)
  print('range=%s' % fields.get('content-range', ''))
  print('length=%d' % length)
  print('count=%d' % count)
  sent = (b'<html><head><title>page</title></head><body>' + pattern(n))[:n] if case == 'page' else pattern(n)
  if case == 'links':
    sent = links_page(n)
  print('same=%d' % (digest.hexdigest() == hashlib.sha256(sent[start:]).hexdigest()))
  print('peak_growth_kb=%d' % (peak_kb() - before))
  if case == 'links':
    # The page's image and its last link are fetched once it is whole.
    for _ in range(600):
      if asked('fast/1001') and asked('fast/2002'):
        break
      time.sleep(0.05)
    print('fetched=%d %d' % (asked('fast/1001'), asked('fast/2002')))
    s.close()
elif case == 'headless':
  # A reply without head: the browser has its first bytes while the origin
  # still holds the rest back, and reads the whole to the close.
  n = 50 << 20
  whole('fast/%d' % (8 << 20), 8 << 20)
  before = peak_kb()
  s = socket.socket()
  s.settimeout(60)
  s.connect(('127.0.0.1', proxy))
  s.sendall(('GET http://127.0.0.1:%d/headless/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' % (origin, n)).encode())
  got = first_bytes(s, b'')
  print('first_bytes=%d' % len(got))
  done = os.path.exists(os.path.join(folder, 'events.txt')) and 'sent all headless' in events()
  print('origin_done_at_first_bytes=%d' % done)
  open(os.path.join(folder, 'client-has-bytes'), 'w').close()
  digest = hashlib.sha256()
  count = read_to_close(s, got, digest)
  # No head: its length is what came before the close.
  print('length=%d' % count)
  print('count=%d' % count)
  print('same=%d' % (digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest()))
  print('peak_growth_kb=%d' % (peak_kb() - before))
elif case == 'push':
  # Parts a server pushes one after another: each browser gets them from the
  # server, never from a kept copy.
  n = 1 << 20
  for name in ('first', 'second'):
    s, status, fields, rest = ask_head('push/%d' % n)
    digest = hashlib.sha256()
    count = read_to_close(s, rest, digest)
    print('%s=%s %d %d' % (name, status, count, digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest()))
  with open(os.path.join(folder, 'requests.txt')) as f:
    print('asked=%d' % f.read().count('GET /push/'))
elif case == 'refused-page':
  # A page the rating check refuses: the refusal, before the origin sent the
  # page whole, and nothing of the page.
  n = 4 << 20
  s, status, fields, rest = ask_head('page/%d' % n)
  got = rest + read_all(s)
  print('status=%s' % status)
  print('origin_done_at_answer=%d' % (os.path.exists(os.path.join(folder, 'events.txt')) and 'sent all page' in events()))
  print('page_bytes=%d' % (b'<title>page</title>' in got))
  open(os.path.join(folder, 'client-has-bytes'), 'w').close()
elif case == 'early-answer':
  # Answered before its body is whole: the browser gets the answer without
  # sending the rest, and its connection then ends (kept, the rest of the
  # body would be taken for its next request).
  n = 100 << 20
  s = socket.socket()
  s.settimeout(60)
  s.connect(('127.0.0.1', proxy))
  s.sendall(('POST http://127.0.0.1:%d/early/%d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n'
             % (origin, n, n)).encode())
  s.sendall(pattern(2 << 20))
  head, _, text = read_all(s).partition(b'\r\n\r\n')
  print('status=%s' % head.split(b'\r\n')[0].decode('latin-1'))
  print('body=%s' % text.decode('latin-1'))
elif case in ('upload', 'chunked-upload'):
  # A body larger than any the gateway would hold goes on to the origin while
  # the browser still sends it: the origin has its first bytes before the
  # browser sends the rest. A body in chunks too (it goes on in chunks).
  chunked = case == 'chunked-upload'
  n = 100 << 20
  whole('fast/%d' % (8 << 20), 8 << 20)
  before = peak_kb()
  body = pattern(n)
  def framed(data):
    if not chunked:
      return data
    step = 65536
    return b''.join(b'%x\r\n%s\r\n' % (len(data[at:at + step]), data[at:at + step]) for at in range(0, len(data), step))
  s = socket.socket()
  s.settimeout(60)
  s.connect(('127.0.0.1', proxy))
  path, framing = ('chunkedupload/0', 'Transfer-Encoding: chunked') if chunked else ('upload/%d' % n, 'Content-Length: %d' % n)
  s.sendall(('POST http://127.0.0.1:%d/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n'
             'Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n' % (origin, path, framing)).encode())
  s.sendall(framed(body[:2 << 20]))
  flag = os.path.join(folder, 'origin-has-bytes')
  for _ in range(1200):
    if os.path.exists(flag):
      break
    time.sleep(0.05)
  print('origin_had_bytes_before_the_rest=%d' % os.path.exists(flag))
  for at in range(2 << 20, n, 8 << 20):
    s.sendall(framed(body[at:at + (8 << 20)]))
  if chunked:
    s.sendall(b'0\r\n\r\n')
  head, _, text = read_all(s).partition(b'\r\n\r\n')
  print('status=%s' % head.split(b'\r\n')[0].decode('latin-1'))
  print('received=%s' % text.decode('latin-1'))
  print('expected=%d %s%s' % (n, hashlib.sha256(body).hexdigest(), ' chunks' if chunked else ''))
  print('peak_growth_kb=%d' % (peak_kb() - before))
elif case == 'local':
  # Documents fetched by requests the gateway runs itself (no browser): a
  # small one is kept and a browser then gets it from the cache; one that no
  # cache level can keep ends its run instead of filling the gateway's memory.
  small, large = 1 << 20, 50 << 20
  whole('slow/%d' % (1 << 20), 1 << 20)
  before = peak_kb()
  def sent_all():
    return events().count('sent all fast') if os.path.exists(os.path.join(folder, 'events.txt')) else 0
  print('queued_small=%s' % submit('fast/%d' % small))
  for _ in range(1200):
    if sent_all() >= 1:
      break
    time.sleep(0.05)
  time.sleep(1)
  print('small_asked_by_the_run=%d' % asked('fast/%d' % small))
  status, length, count, digest = whole('fast/%d' % small, small)
  print('small=%s %d %d' % (status, count, digest == hashlib.sha256(pattern(small)).hexdigest()))
  print('small_asked=%d' % asked('fast/%d' % small))
  print('queued_large=%s' % submit('fast/%d' % large))
  for _ in range(1200):
    if asked('fast/%d' % large):
      break
    time.sleep(0.05)
  # Until the origin is done with it: all sent, or nothing more taken for 3 s.
  last, still = -1, 0
  for _ in range(1200):
    if sent_all() >= 2:
      break
    with open(os.path.join(folder, 'sent.txt')) as f:
      now = f.read().strip()
    still = still + 1 if now == last else 0
    last = now
    if still >= 60:
      break
    time.sleep(0.05)
  print('large_asked=%d' % asked('fast/%d' % large))
  print('large_sent_all=%d' % (sent_all() >= 2))
  print('peak_growth_kb=%d' % (peak_kb() - before))
elif case == 'output':
  # A run that names an output file writes the document into it.
  n = 1 << 20
  submit('fast/%d' % n, 'fetched.dat')
  path = os.path.join(folder, 'OUTPUT', 'fetched.dat')
  for _ in range(600):
    if os.path.exists(path) and os.path.getsize(path) >= n:
      break
    time.sleep(0.05)
  time.sleep(0.5)
  with open(path, 'rb') if os.path.exists(path) else open(os.devnull, 'rb') as f:
    got = f.read()
  print('output=%d %d' % (len(got), got == pattern(n)))
elif case in ('output-large', 'output-kept', 'filter'):
  out_dir = os.path.join(folder, 'OUTPUT')
  def size(name):
    path = os.path.join(out_dir, name)
    return os.path.getsize(path) if os.path.exists(path) else -1
  def hidden():
    return [f for f in os.listdir(out_dir) if f.startswith('.')] if os.path.isdir(out_dir) else []
  def wait_for(test, seconds=60):
    for _ in range(int(seconds * 20)):
      if test():
        return True
      time.sleep(0.05)
    return test()
  def digest_of(name):
    d = hashlib.sha256()
    with open(os.path.join(out_dir, name), 'rb') as f:
      for piece in iter(lambda: f.read(1 << 20), b''):
        d.update(piece)
    return d.hexdigest()
  if case == 'output-large':
    # Beyond what the gateway would hold of a reply read whole: written as
    # it arrives, the output file taking it once it is whole.
    n = 80 << 20
    whole('fast/%d' % (8 << 20), 8 << 20)
    before = peak_kb()
    print('queued=%s' % submit('gated/%d/run-go' % n, 'large.dat'))
    wait_for(lambda: any(os.path.getsize(os.path.join(out_dir, f)) > 0 for f in hidden()))
    print('written_while_origin_holds_back=%d' % any(os.path.getsize(os.path.join(out_dir, f)) > 0 for f in hidden()))
    print('named_while_origin_holds_back=%d' % (size('large.dat') >= 0))
    open(os.path.join(folder, 'run-go'), 'w').close()
    wait_for(lambda: size('large.dat') >= 0, 120)
    print('output=%d %d' % (size('large.dat'), size('large.dat') == n and digest_of('large.dat') == hashlib.sha256(pattern(n)).hexdigest()))
    print('hidden_left=%d' % len(hidden()))
    print('peak_growth_kb=%d' % (peak_kb() - before))
  elif case == 'output-kept':
    # A failure never replaces what the output file holds: a page of another
    # status, a document cut short.
    os.makedirs(out_dir, exist_ok=True)
    open(os.path.join(folder, 'go'), 'w').close()
    for name, path, sign in (('missing.dat', 'missing/300000/go', 'GET /missing/'),
                             ('broken.dat', 'broken/3000000', 'broke off')):
      with open(os.path.join(out_dir, name), 'wb') as f:
        f.write(b'kept')
      submit(path, name)
      wait_for(lambda: sign in open(os.path.join(folder, 'events.txt' if sign == 'broke off' else 'requests.txt')).read()
               if os.path.exists(os.path.join(folder, 'events.txt' if sign == 'broke off' else 'requests.txt')) else False)
      wait_for(lambda: not hidden(), 10)
      time.sleep(1)
      with open(os.path.join(out_dir, name), 'rb') as f:
        print('%s=%s' % (name, f.read().decode('latin-1')))
    print('hidden_left=%d' % len(hidden()))
  else:
    # The run's FILTER: by address, and by size for a pattern with a range.
    import urllib.parse
    rule = '&filter=' + urllib.parse.quote('~fast/-2000000,~slow/-2000000,.bin')
    small, large = 1 << 20, 50 << 20
    submit('fast/%d' % small, 'small.dat', rule)
    wait_for(lambda: size('small.dat') == small)
    print('small=%d' % size('small.dat'))
    submit('fast/%d?x.bin' % small, 'named.dat', rule)
    wait_for(lambda: asked('fast/%d?x.bin' % small) > 0)
    time.sleep(2)
    print('named=%d' % size('named.dat'))
    submit('slow/%d' % large, 'large.dat', rule)
    said = lambda: events() if os.path.exists(os.path.join(folder, 'events.txt')) else ''
    wait_for(lambda: 'sent all slow' in said() or 'cut slow' in said(), 60)
    print('large=%d' % size('large.dat'))
    print('large_cut=%d' % ('cut slow' in said()))
    print('hidden_left=%d' % len(hidden()))
elif case == 'shared':
  n = 6 << 20
  results = {}
  def first():
    results['first'] = whole('slow/%d' % n, n)
  t = threading.Thread(target=first)
  t.start()
  # The second browser asks once the origin has begun the first transfer.
  for _ in range(600):
    if os.path.exists(os.path.join(folder, 'requests.txt')):
      break
    time.sleep(0.05)
  time.sleep(0.3)
  results['second'] = whole('slow/%d' % n, n)
  t.join(120)
  expected = hashlib.sha256(pattern(n)).hexdigest()
  for name in ('first', 'second'):
    status, length, count, digest = results.get(name, ('', -1, -1, ''))
    print('%s_status=%s' % (name, status))
    print('%s_count=%d' % (name, count))
    print('%s_same=%d' % (name, digest == expected))
elif case in ('chunked', 'close'):
  # A body told by no length: the browser has bytes while the origin still
  # holds the rest back, and reads the whole to the close.
  n = 20 << 20
  whole('fast/%d' % (8 << 20), 8 << 20)
  before = peak_kb()
  s, status, fields, rest = ask_head('%s/%d' % (case, n))
  got = first_bytes(s, rest)
  print('first_bytes=%d' % len(got))
  print('origin_done_at_first_bytes=%d' % ('sent all ' + case in events() if os.path.exists(os.path.join(folder, 'events.txt')) else 0))
  open(os.path.join(folder, 'client-has-bytes'), 'w').close()
  digest = hashlib.sha256()
  print('status=%s' % status)
  print('framing=%s' % framing(fields))
  print('count=%d' % read_to_close(s, got, digest))
  print('same=%d' % (digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest()))
  print('peak_growth_kb=%d' % (peak_kb() - before))
elif case.startswith('shared-'):
  # A second browser on the URL while the first one's transfer is held back
  # at the origin: it has bytes before the origin sends the rest.
  kind = case[len('shared-'):]
  n = 6 << 20
  path = '%s/%d/%s-second-has-bytes' % (kind, n, kind)
  results = {}
  s1, status1, fields1, rest1 = ask_head(path)
  got1 = first_bytes(s1, rest1)
  s2, status2, fields2, rest2 = ask_head(path)
  got2 = first_bytes(s2, rest2)
  print('second_first_bytes=%d' % len(got2))
  open(os.path.join(folder, '%s-second-has-bytes' % kind), 'w').close()
  def reader(name, s, got):
    digest = hashlib.sha256()
    results[name] = (read_to_close(s, got, digest), digest.hexdigest())
  threads = [threading.Thread(target=reader, args=('first', s1, got1)),
             threading.Thread(target=reader, args=('second', s2, got2))]
  for t in threads:
    t.start()
  for t in threads:
    t.join(120)
  expected = hashlib.sha256(pattern(n)).hexdigest()
  for name, status in (('first', status1), ('second', status2)):
    count, digest = results.get(name, (-1, ''))
    print('%s_status=%s' % (name, status))
    print('%s_count=%d' % (name, count))
    print('%s_same=%d' % (name, digest == expected))
elif case == 'removed-while-sent':
  # A cached document on its way to a browser that reads slowly (a small
  # receive buffer, and it stops reading after the first bytes) while the cache
  # pages remove the document, then its site; the browser then reads the rest,
  # and the next browser gets the document fetched again.
  n = 8 << 20
  expected = hashlib.sha256(pattern(n)).hexdigest()
  status, length, count, digest = whole('fast/%d' % n, n)
  print('first=%s %d %d' % (status, count, digest == expected))
  s, status, fields, got = ask_head('fast/%d' % n, 16384)
  got = first_bytes(s, got)
  site = '127.0.0.1:%d' % origin
  for name, command in (('item', 'Cache-Remove-Item=%s/fast/%d' % (site, n)), ('site', 'Cache-Remove-Site=%s' % site)):
    a = socket.create_connection(('127.0.0.1', proxy), timeout=60)
    a.sendall(('GET http://wendrake/Gateway-Administration?pswd=&%s HTTP/1.0\r\n\r\n' % command).encode())
    reply = read_all(a)
    print('%s=%s' % (name, reply.split(b'\r\n')[0].decode('latin-1')))
  digest = hashlib.sha256()
  count = read_rest(s, n, got, digest)
  s.close()
  print('held=%s %d %d' % (status, count, digest.hexdigest() == expected))
  with open(os.path.join(folder, 'requests.txt')) as f:
    print('asked_before_again=%d' % f.read().count('GET /fast/'))
  status, length, count, digest = whole('fast/%d' % n, n)
  print('again=%s %d %d' % (status, count, digest == expected))
elif case in ('hits', 'first', 'after-restart'):
  # A document fetched once, then asked by several browsers at once ('hits';
  # 'first' only fetches it); or asked once after a restart.
  n = 6 << 20
  expected = hashlib.sha256(pattern(n)).hexdigest()
  if case == 'first':
    status, length, count, digest = whole('fast/%d' % n, n)
    print('first=%s %d %d' % (status, count, digest == expected))
  elif case == 'hits':
    status, length, count, digest = whole('fast/%d' % n, n)
    print('first=%s %d %d' % (status, count, digest == expected))
    results = {}
    def hit(i):
      results[i] = whole('fast/%d' % n, n)
    threads = [threading.Thread(target=hit, args=(i,)) for i in range(6)]
    for t in threads:
      t.start()
    for t in threads:
      t.join(120)
    for i in range(6):
      status, length, count, digest = results.get(i, ('', -1, -1, ''))
      print('hit%d=%s %d %d' % (i, status, count, digest == expected))
  else:
    status, length, count, digest = whole('fast/%d' % n, n)
    print('again=%s %d %d' % (status, count, digest == expected))
elif case == 'during-stop':
  # The gateway is told to stop while the document is still arriving: the
  # origin sends the rest only once the stop has begun (the program wrote so
  # to its log), and the browser still reads every byte.
  n = 400 << 10
  s, status, length, rest = ask('gated/%d/stop-begun' % n)
  got = first_bytes(s, rest)
  os.kill(int(pid), signal.SIGTERM)
  def stop_logged():
    for name in os.listdir(folder):
      if name.endswith('.log') or name == 'SYSTEM.TXT':
        with open(os.path.join(folder, name), errors='replace') as f:
          if 'stopping.' in f.read():
            return True
    return False
  for _ in range(600):
    if stop_logged():
      break
    time.sleep(0.05)
  print('stop_logged=%d' % stop_logged())
  open(os.path.join(folder, 'stop-begun'), 'w').close()
  digest = hashlib.sha256()
  count = read_rest(s, length, got, digest)
  s.close()
  print('during=%s %d %d' % (status, count, digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest()))
elif case == 'after-stop':
  n = 400 << 10
  status, length, count, digest = whole('gated/%d/stop-begun' % n, n)
  print('again=%s %d %d' % (status, count, digest == hashlib.sha256(pattern(n)).hexdigest()))
elif case == 'slow-reader':
  n = 50 << 20
  whole('slow/%d' % (8 << 20), 8 << 20)
  before = peak_kb()
  # (Its own receive buffer fixed: the kernel would otherwise let it grow with
  # the reads, up to the system's limit, tens of MB here.)
  status, length, count, digest = whole('fast/%d' % n, n, receive_buffer=1 << 20, pause_after=1 << 20, pause=3.0)
  print('status=%s' % status)
  print('length=%d' % length)
  print('count=%d' % count)
  print('same=%d' % (digest == hashlib.sha256(pattern(n)).hexdigest()))
  print('peak_growth_kb=%d' % (peak_kb() - before))
)PY";

class HttpStream : public Program {
 protected:
  void TearDown() override {
    if (program) {
      kill(program->Pid(), SIGTERM);
      EXPECT_EQ(program->Wait(), 0) << program->Errors();
      program.reset();
    }
    origin.reset();
  }

  // The program with the shipped configuration and `cache` in place of its
  // cache section (the lines of `http` added to the service's settings, the
  // sections of `more` to the file, "{origin}" in them the origin's port);
  // and the origin.
  void Start(const std::string& cache, const std::string& more = "", const std::string& http = "") {
    originPort = FreePort();
    const auto withPort = [&](const std::string& text) {
      return std::regex_replace(text, std::regex("\\{origin\\}"), std::to_string(originPort));
    };
    Fresh();
    Configure();
    std::string ini = Dir().Read("KESTRIL.INI");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ini, m, std::regex("\\[HTTP Configuration\\]\nTCP/IP Link = Windows Sockets\nTCP/IP Service Port = ([0-9]+)")));
    proxyPort = std::stoi(m[1]);
    ini = std::regex_replace(ini, std::regex("\\[HTTP Cache\\]\n(.+\n)*"), "[HTTP Cache]\n" + cache + "\n");
    ini = std::regex_replace(ini, std::regex("\\[HTTP Configuration\\]\n"), "[HTTP Configuration]\n" + withPort(http));
    Dir().Write("KESTRIL.INI", ini + withPort(more));
    Dir().Write("origin.py", std::string(kPyOriginHead) + kLinksPage + kOriginServe + kPyAcceptLoop);
    Dir().Write("client.py", std::string(kPyClientProbes) + kLinksPage + kClient);
    origin = std::make_unique<RUN>(Dir(), "/usr/bin/python3",
                                   std::vector<std::string>{Dir() / "origin.py", std::to_string(originPort), Dir().Path(),
                                                            Dir() / "origin.up"});
    program = std::make_unique<RUN>(Dir(), WENDRAKE_PROGRAM);
    ASSERT_TRUE(Ready()) << SystemLog(Dir()) << program->Errors();
    ASSERT_TRUE(Eventually([&] { return Accepts(proxyPort) && Dir().Exists("origin.up"); }));
  }

  // The program stopped in order (as by the system at its shutdown).
  void Stop() {
    kill(program->Pid(), SIGTERM);
    ASSERT_EQ(program->Wait(), 0) << program->Errors();
    program.reset();
  }

  // The program stopped in order and started again on the same folder, its
  // cache section now `cache`.
  void Restart(const std::string& cache) {
    Stop();
    StartAgain(cache);
  }
  // The program started again on the folder of a run that stopped in order
  // (a clean stop leaves the disk level's index), its cache section now
  // `cache`. The services listen before the cache is read back from the
  // disk; the program says it is ready once it is, in the log the earlier run
  // wrote to as well: its next "is now ready" counts.
  void StartAgain(const std::string& cache) {
    EXPECT_TRUE(Dir().Exists("CACHE/WENDRAKE.IDX")) << SystemLog(Dir());
    std::string ini = Dir().Read("KESTRIL.INI");
    ini = std::regex_replace(ini, std::regex("\\[HTTP Cache\\]\n(.+\n)*"), "[HTTP Cache]\n" + cache + "\n");
    Dir().Write("KESTRIL.INI", ini);
    program = RunAgain(proxyPort);
  }

  // The browser's report for a case: every "name=value" it printed.
  std::map<std::string, std::string> Browse(const std::string& which) {
    const std::string out = Dir() / (which + ".out");
    const std::string command = "timeout 300 /usr/bin/python3 " + std::string(Dir() / "client.py") + " " +
                                std::to_string(proxyPort) + " " + std::to_string(originPort) + " " +
                                std::to_string(program->Pid()) + " " + Dir().Path() + " " + which + " > " +
                                out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << Dir().Read(which + ".out");
    return ClientReport(Dir().Read(which + ".out"));
  }

  int proxyPort = 0;
  int originPort = 0;
  std::unique_ptr<RUN> origin;
  std::unique_ptr<RUN> program;
};

// Neither level can keep a 50 MB document: the gateway holds only what is on
// its way. (Collected whole, its peak grew by seven times the body; handed on
// as it comes, by a fraction of it, most of that the sanitizer's own: freed
// buffers wait in its quarantine, so the bound is the body itself, which a body
// collected whole always exceeds.)
constexpr const char* kSmallCache =
    "Cache = YES\nMemory Cache Size = 4096\nDisk Cache Size = 10240\nDisk Cache Directory = CACHE";
constexpr int64_t kBodyKb = 50 << 10;

TEST_F(HttpStream, TheBrowserGetsTheFirstBytesBeforeTheOriginSentTheRestAndMemoryStaysBounded) {
  Start(kSmallCache);
  auto report = Browse("gated");
  EXPECT_EQ(report["status"], "HTTP/1.1 200 OK") << Dir().Read("gated.out");
  EXPECT_EQ(report["length"], std::to_string(50 << 20));
  EXPECT_EQ(report["count"], std::to_string(50 << 20));
  EXPECT_EQ(report["same"], "1");
  // The origin sent the rest only after the browser had bytes.
  EXPECT_NE(Dir().Read("events.txt").find("signal\n"), std::string::npos) << Dir().Read("events.txt");
  EXPECT_EQ(Dir().Read("events.txt").find("no signal"), std::string::npos) << Dir().Read("events.txt");
  ASSERT_FALSE(report["peak_growth_kb"].empty());
  EXPECT_LT(std::stoll(report["peak_growth_kb"]), kBodyKb) << Dir().Read("gated.out");
}

// Not only a whole document streams: a range the browser asked for, a page
// of another status, an HTML page, a reply without head (an old server's,
// framed by its close) and an ftp:// file answered by an upstream proxy go on
// as they arrive, and the gateway holds no more of them than of a whole
// document.
TEST_F(HttpStream, ARangeOrAnotherStatusReachesTheBrowserWhileTheOriginStillSends) {
  struct CASE {
    const char* kind;
    const char* status;
    const char* range;
    int64_t length;
  };
  // The origin is the upstream proxy of ftp:// URLs.
  Start(kSmallCache, "\n[HTTP Proxies]\nProxies = YES\nProxy FTP Address = 127.0.0.1\nProxy FTP Port = {origin}\n");
  for (const CASE& c : {CASE{"range", "HTTP/1.1 206 Partial Content", "bytes 1000-52428799/52428800", (50 << 20) - 1000},
                        CASE{"missing", "HTTP/1.1 404 Not Found", "", 50 << 20},
                        CASE{"page", "HTTP/1.1 200 OK", "", 50 << 20},
                        CASE{"headless", "", "", 50 << 20},
                        CASE{"ftp", "HTTP/1.1 200 OK", "", 50 << 20}}) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove(std::string(Dir() / "client-has-bytes"));
    std::filesystem::remove(std::string(Dir() / "events.txt"));
    auto report = Browse(c.kind);
    const std::string out = Dir().Read(std::string(c.kind) + ".out");
    EXPECT_EQ(report["status"], c.status) << out;
    EXPECT_EQ(report["range"], c.range) << out;
    EXPECT_EQ(report["length"], std::to_string(c.length)) << out;
    EXPECT_EQ(report["count"], std::to_string(c.length)) << out;
    EXPECT_EQ(report["same"], "1") << out;
    EXPECT_EQ(report["origin_done_at_first_bytes"], "0") << out;
    // The origin sent the rest only after the browser had bytes.
    EXPECT_NE(Dir().Read("events.txt").find("signal\n"), std::string::npos) << Dir().Read("events.txt");
    EXPECT_EQ(Dir().Read("events.txt").find("no signal"), std::string::npos) << Dir().Read("events.txt");
    ASSERT_FALSE(report["peak_growth_kb"].empty()) << out;
    EXPECT_LT(std::stoll(report["peak_growth_kb"]), kBodyKb) << out;
  }
}

// A page whose links are fetched goes on as it arrives too: the link parser
// reads it as it passes (never the whole page held), and once it is whole its
// embedded image and its last link are fetched.
TEST_F(HttpStream, APageWhoseLinksAreFetchedReachesTheBrowserAsItArrivesAndItsLinksAreFetched) {
  Start(kSmallCache, "", "Retrieve HTML Links = YES\nHTML Link Level = 1\n");
  auto report = Browse("links");
  const std::string out = Dir().Read("links.out");
  EXPECT_EQ(report["status"], "HTTP/1.1 200 OK") << out;
  EXPECT_EQ(report["count"], std::to_string(50 << 20)) << out;
  EXPECT_EQ(report["same"], "1") << out;
  EXPECT_EQ(report["origin_done_at_first_bytes"], "0") << out;
  EXPECT_EQ(Dir().Read("events.txt").find("no signal"), std::string::npos) << Dir().Read("events.txt");
  ASSERT_FALSE(report["peak_growth_kb"].empty()) << out;
  EXPECT_LT(std::stoll(report["peak_growth_kb"]), kBodyKb) << out;
  EXPECT_EQ(report["fetched"], "1 1") << out << Dir().Read("requests.txt");
}

// Parts a server pushes one after another (a multipart reply other than byte
// ranges) are relayed as they come and never kept: a second browser gets
// them from the server again, though the reply says it stays fresh.
TEST_F(HttpStream, PartsAServerPushesAreRelayedAndNeverKept) {
  Start(kSmallCache);
  auto report = Browse("push");
  const std::string out = Dir().Read("push.out");
  EXPECT_THAT(report["first"], testing::MatchesRegex("HTTP/1\\.[01] 200 OK 1048576 1")) << out;
  EXPECT_THAT(report["second"], testing::MatchesRegex("HTTP/1\\.[01] 200 OK 1048576 1")) << out;
  EXPECT_EQ(report["asked"], "2") << out;
}

// A request the gateway runs itself (no browser) fills its object as the
// document comes: a small document is kept and served from the cache after;
// one that no cache level keeps ends the run (and its server connection)
// instead of being held whole.
TEST_F(HttpStream, ALocalRequestKeepsWhatTheCacheTakesAndEndsWhenNoLevelWill) {
  Start(kSmallCache);
  auto report = Browse("local");
  const std::string out = Dir().Read("local.out");
  EXPECT_EQ(report["small_asked_by_the_run"], "1") << out;
  EXPECT_EQ(report["small"], "HTTP/1.1 200 OK 1048576 1") << out;
  EXPECT_EQ(report["small_asked"], "1") << out;
  EXPECT_EQ(report["large_asked"], "1") << out;
  EXPECT_EQ(report["large_sent_all"], "0") << out;
  ASSERT_FALSE(report["peak_growth_kb"].empty()) << out;
  EXPECT_LT(std::stoll(report["peak_growth_kb"]), kBodyKb) << out;
}

// A run that names an output file writes the document it fetched into that
// file, exactly its body.
TEST_F(HttpStream, ALocalRequestWithAnOutputFileWritesTheDocumentIntoIt) {
  Start(kSmallCache);
  auto report = Browse("output");
  EXPECT_EQ(report["output"], "1048576 1") << Dir().Read("output.out") << SystemLog(Dir());
}

// A run whose document is larger than the gateway would hold of a reply read
// whole writes it into its output file as it arrives: bytes are on the disk
// while the origin still holds the rest back, the named file takes the
// document once it is whole, and the gateway's memory stays far below it.
TEST_F(HttpStream, ALocalRequestWritesItsOutputFileAsTheDocumentArrives) {
  Start(kSmallCache);
  auto report = Browse("output-large");
  const std::string out = Dir().Read("output-large.out");
  EXPECT_EQ(report["written_while_origin_holds_back"], "1") << out << SystemLog(Dir());
  EXPECT_EQ(report["named_while_origin_holds_back"], "0") << out;
  EXPECT_EQ(report["output"], std::to_string(80 << 20) + " 1") << out << SystemLog(Dir());
  EXPECT_EQ(report["hidden_left"], "0") << out;
  ASSERT_FALSE(report["peak_growth_kb"].empty()) << out;
  EXPECT_LT(std::stoll(report["peak_growth_kb"]), kBodyKb) << out;
}

// A run whose answer is a failure (another status than success, a document
// cut short) leaves its output file as it was, and no file of its own behind.
TEST_F(HttpStream, ALocalRequestThatFailsLeavesItsOutputFileAsItWas) {
  Start(kSmallCache);
  auto report = Browse("output-kept");
  const std::string out = Dir().Read("output-kept.out");
  EXPECT_EQ(report["missing.dat"], "kept") << out << SystemLog(Dir());
  EXPECT_EQ(report["broken.dat"], "kept") << out;
  EXPECT_EQ(report["hidden_left"], "0") << out;
}

// A run's FILTER applies to the document it fetched: by its address, and by
// its size for a pattern with a range. A document it excludes is neither
// written nor fetched to its end.
TEST_F(HttpStream, ALocalRequestsFilterEndsItsRunByAddressOrSize) {
  Start(kSmallCache);
  auto report = Browse("filter");
  const std::string out = Dir().Read("filter.out");
  EXPECT_EQ(report["small"], std::to_string(1 << 20)) << out << SystemLog(Dir());
  EXPECT_EQ(report["named"], "-1") << out;
  EXPECT_EQ(report["large"], "-1") << out;
  EXPECT_EQ(report["large_cut"], "1") << out;
  EXPECT_EQ(report["hidden_left"], "0") << out;
}

// With a content rating set, a page is held only until its head has come: a
// page the check lets through (one without labels while unrated sites may be
// viewed) reaches the browser while the origin still holds the rest back, and
// a page it refuses is answered with the refusal before the origin sent it
// whole.
TEST_F(HttpStream, APageIsHeldForTheRatingCheckOnlyUntilItsHeadHasCome) {
  for (const char* viewNonRated : {"YES", "NO"}) {
    SCOPED_TRACE(viewNonRated);
    Start(kSmallCache, std::string("\n[Content Security]\nVCR Rating Enabled = YES\nView Non-Rated Sites = ") +
                           viewNonRated + "\n");
    if (std::string(viewNonRated) == "YES") {
      auto report = Browse("page");
      const std::string out = Dir().Read("page.out");
      EXPECT_EQ(report["status"], "HTTP/1.1 200 OK") << out;
      EXPECT_EQ(report["count"], std::to_string(50 << 20)) << out;
      EXPECT_EQ(report["same"], "1") << out;
      EXPECT_EQ(report["origin_done_at_first_bytes"], "0") << out;
      EXPECT_EQ(Dir().Read("events.txt").find("no signal"), std::string::npos) << Dir().Read("events.txt");
    } else {
      auto report = Browse("refused-page");
      const std::string out = Dir().Read("refused-page.out");
      EXPECT_THAT(report["status"], testing::MatchesRegex("HTTP/1\\.[01] 474 .*")) << out;
      EXPECT_EQ(report["origin_done_at_answer"], "0") << out;
      EXPECT_EQ(report["page_bytes"], "0") << out;
    }
    Stop();
    origin.reset();
  }
}

// A request body goes on to the origin as the browser sends it, however
// large (beyond what the gateway would hold whole), and while the origin
// reads nothing the browser's sending is held back instead of filling the
// gateway's memory.
TEST_F(HttpStream, AnUploadReachesTheOriginWhileTheBrowserStillSendsAndMemoryStaysBounded) {
  Start(kSmallCache, "", "Persistent Client Connections = YES\n");
  // A body with its length, and one in chunks (which goes on in chunks).
  std::map<std::string, std::string> report;
  for (const char* kind : {"upload", "chunked-upload"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(std::string(Dir() / "origin-has-bytes"));
    report = Browse(kind);
    const std::string out = Dir().Read(std::string(kind) + ".out");
    EXPECT_EQ(report["origin_had_bytes_before_the_rest"], "1") << out;
    EXPECT_EQ(report["status"], "HTTP/1.1 200 OK") << out;
    ASSERT_FALSE(report["expected"].empty()) << out;
    EXPECT_EQ(report["received"], report["expected"]) << out;
    ASSERT_FALSE(report["peak_growth_kb"].empty()) << out;
    EXPECT_LT(std::stoll(report["peak_growth_kb"]), kBodyKb) << out;
  }

  // Answered before the body is whole: the answer reaches the browser, which
  // need not send the rest, and the connection ends after it although kept
  // connections are on.
  report = Browse("early-answer");
  const std::string early = Dir().Read("early-answer.out");
  EXPECT_EQ(report["status"], "HTTP/1.1 200 OK") << early;
  EXPECT_EQ(report["body"], "early") << early;
}

TEST_F(HttpStream, ABrowserThatStopsReadingHoldsTheOriginBackAndStillGetsEveryByte) {
  Start(kSmallCache);
  auto report = Browse("slow-reader");
  EXPECT_EQ(report["status"], "HTTP/1.1 200 OK") << Dir().Read("slow-reader.out");
  EXPECT_EQ(report["count"], std::to_string(50 << 20));
  EXPECT_EQ(report["same"], "1");
  // While the browser read nothing the gateway stopped taking the document:
  // what it read from the origin stays far below it. (What the origin sent
  // also counts the bytes the two kernels hold on that connection, whose
  // receive side grows with the reads up to the system's limit, 32 MB here.)
  ASSERT_FALSE(report["gateway_took_while_paused"].empty()) << Dir().Read("slow-reader.out");
  EXPECT_LT(std::stoll(report["gateway_took_while_paused"]), int64_t(50 << 20) / 2)
      << Dir().Read("slow-reader.out");
  ASSERT_FALSE(report["peak_growth_kb"].empty());
  EXPECT_LT(std::stoll(report["peak_growth_kb"]), kBodyKb) << Dir().Read("slow-reader.out");
}

TEST_F(HttpStream, ABodyFramedByChunksOrByTheCloseReachesTheBrowserWhileItArrives) {
  Start(kSmallCache);
  for (const char* kind : {"chunked", "close"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(std::string(Dir() / "client-has-bytes"));
    std::filesystem::remove(std::string(Dir() / "events.txt"));
    auto report = Browse(kind);
    // (The origin's own version for its HTTP/1.0 reply.)
    EXPECT_THAT(report["status"], testing::MatchesRegex("HTTP/1\\.[01] 200 OK"))
        << Dir().Read(std::string(kind) + ".out");
    // Decoded and told by no length: the browser reads to the close.
    EXPECT_EQ(report["framing"], "close");
    EXPECT_EQ(report["count"], std::to_string(20 << 20));
    EXPECT_EQ(report["same"], "1");
    EXPECT_EQ(report["origin_done_at_first_bytes"], "0");
    // The origin sent the rest only after the browser had bytes.
    EXPECT_NE(Dir().Read("events.txt").find("signal\n"), std::string::npos) << Dir().Read("events.txt");
    EXPECT_EQ(Dir().Read("events.txt").find("no signal"), std::string::npos) << Dir().Read("events.txt");
  }
}

// A document told by no length that the cache would keep is offered to the
// cache again as it grows: once no level keeps it, it is held no longer
// (neither in memory nor in the swap files, where what was sent of a kept
// one goes), so it costs the gateway no more than one of known length.
TEST_F(HttpStream, ABodyOfUnknownLengthIsHeldOnlyWhileACacheLevelWouldKeepIt) {
  Start("Cache = YES\nMemory Cache Size = 4096\nDisk Cache Size = 0");
  for (const char* kind : {"chunked", "close"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(std::string(Dir() / "client-has-bytes"));
    std::filesystem::remove(std::string(Dir() / "events.txt"));
    auto report = Browse(kind);
    const std::string out = Dir().Read(std::string(kind) + ".out");
    EXPECT_EQ(report["count"], std::to_string(20 << 20)) << out;
    EXPECT_EQ(report["same"], "1") << out;
    ASSERT_FALSE(report["peak_growth_kb"].empty()) << out;
    EXPECT_LT(std::stoll(report["peak_growth_kb"]), 20 << 10) << out;
    // The swap files took no more than the memory level would have kept.
    uintmax_t swapped = 0;
    for (const char* name : {"WDRKBUFS.TMP", "WDRKBUFL.TMP"})
      if (Dir().Exists(name)) swapped += std::filesystem::file_size(std::string(Dir() / name));
    EXPECT_LT(swapped, uintmax_t(10) << 20);
  }
}

TEST_F(HttpStream, ASecondBrowserIsServedFromTheTransferWhileItArrivesWhateverItsFraming) {
  Start("Cache = YES\nMemory Cache Size = 16384\nDisk Cache Size = 102400\nDisk Cache Directory = CACHE");
  for (const char* kind : {"gated", "chunked", "close"}) {
    SCOPED_TRACE(kind);
    const std::string which = std::string("shared-") + kind;
    std::filesystem::remove(std::string(Dir() / "events.txt"));
    auto report = Browse(which);
    // The origin held the rest back until the second browser had bytes.
    ASSERT_FALSE(report["second_first_bytes"].empty()) << Dir().Read(which + ".out");
    EXPECT_GT(std::stoll(report["second_first_bytes"]), 0);
    EXPECT_NE(Dir().Read("events.txt").find("signal\n"), std::string::npos) << Dir().Read("events.txt");
    EXPECT_EQ(Dir().Read("events.txt").find("no signal"), std::string::npos) << Dir().Read("events.txt");
    for (const char* name : {"first", "second"}) {
      SCOPED_TRACE(name);
      // (An answer from the cache, and the HTTP/1.0 origin's, tell their own version.)
      EXPECT_THAT(report[std::string(name) + "_status"], testing::MatchesRegex("HTTP/1\\.[01] 200 OK"))
          << Dir().Read(which + ".out");
      EXPECT_EQ(report[std::string(name) + "_count"], std::to_string(6 << 20));
      EXPECT_EQ(report[std::string(name) + "_same"], "1");
    }
    // One transfer served both.
    EXPECT_EQ(Count(Dir().Read("requests.txt"), std::string("GET /") + kind + "/"), 1u) << Dir().Read("requests.txt");
  }
}

TEST_F(HttpStream, ASecondBrowserAskingDuringTheTransferGetsTheWholeBodyFromIt) {
  Start("Cache = YES\nMemory Cache Size = 16384\nDisk Cache Size = 102400\nDisk Cache Directory = CACHE");
  auto report = Browse("shared");
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    // (An answer from the cache tells its own version.)
    EXPECT_THAT(report[std::string(name) + "_status"], testing::MatchesRegex("HTTP/1\\.[01] 200 OK"))
        << Dir().Read("shared.out");
    EXPECT_EQ(report[std::string(name) + "_count"], std::to_string(6 << 20));
    EXPECT_EQ(report[std::string(name) + "_same"], "1");
  }
  // One transfer served both.
  EXPECT_EQ(Count(Dir().Read("requests.txt"), "GET /slow/"), 1u) << Dir().Read("requests.txt");
}

// A cached document is found again after a restart, whether the disk level
// already kept it (larger than the memory level; browsers asking for it at
// once are all answered from the cache, a copy fetched in this run not being
// checked upstream again) or the memory level held it until the stop wrote it
// out: the stop leaves the index, and after the restart the disk level serves
// it (the refresh method then leaves it unchecked for an hour).
TEST_F(HttpStream, ACachedDocumentServesConcurrentHitsAndIsFoundAgainAfterARestart) {
  struct LEVELS {
    const char* name;
    const char* memoryKb;
    const char* browse;  // with concurrent hits, or the one fetch
    int hits;
  };
  for (const LEVELS& levels : {LEVELS{"on disk", "4096", "hits", 6},
                               LEVELS{"in memory until the stop", "65536", "first", 0}}) {
    SCOPED_TRACE(levels.name);
    const std::string cache = std::string("Cache = YES\nMemory Cache Size = ") + levels.memoryKb +
                              "\nDisk Cache Size = 102400\nDisk Cache Directory = CACHE";
    Start(cache);
    auto report = Browse(levels.browse);
    EXPECT_EQ(report["first"], "HTTP/1.1 200 OK 6291456 1") << Dir().Read(std::string(levels.browse) + ".out");
    for (int i = 0; i < levels.hits; ++i) {
      SCOPED_TRACE(i);
      // (An answer from the cache tells its own version.)
      EXPECT_THAT(report["hit" + std::to_string(i)], testing::MatchesRegex("HTTP/1\\.[01] 200 OK 6291456 1"))
          << Dir().Read("hits.out");
    }
    EXPECT_EQ(Count(Dir().Read("requests.txt"), "GET /fast/"), 1u) << Dir().Read("requests.txt");

    Restart(cache + "\nCache Refresh Method = 2\nCache Refresh After Time = 60");
    report = Browse("after-restart");
    EXPECT_THAT(report["again"], testing::MatchesRegex("HTTP/1\\.[01] 200 OK 6291456 1"))
        << Dir().Read("after-restart.out");
    EXPECT_EQ(Count(Dir().Read("requests.txt"), "GET /fast/"), 1u) << Dir().Read("requests.txt");
    Stop();
    origin.reset();
  }
}

// A document being sent from the cache to a slow browser while the cache
// pages remove it and then its site: the browser still gets every byte, the
// removal stands (the next browser's request goes to the origin once), and
// the program stops cleanly (under the sanitizer: nothing freed under the send).
TEST_F(HttpStream, ADocumentRemovedWithItsSiteWhileBeingSentStillReachesTheBrowserWhole) {
  Start("Cache = YES\nMemory Cache Size = 16384\nDisk Cache Size = 102400\nDisk Cache Directory = CACHE");
  auto report = Browse("removed-while-sent");
  const std::string whole = "HTTP/1\\.[01] 200 OK 8388608 1";
  EXPECT_EQ(report["first"], "HTTP/1.1 200 OK 8388608 1") << Dir().Read("removed-while-sent.out");
  EXPECT_THAT(report["item"], testing::MatchesRegex("HTTP/1\\.[01] 302 .*")) << Dir().Read("removed-while-sent.out");
  EXPECT_THAT(report["site"], testing::MatchesRegex("HTTP/1\\.[01] 302 .*")) << Dir().Read("removed-while-sent.out");
  EXPECT_THAT(report["held"], testing::MatchesRegex(whole)) << Dir().Read("removed-while-sent.out");
  EXPECT_THAT(report["again"], testing::MatchesRegex(whole)) << Dir().Read("removed-while-sent.out");
  EXPECT_EQ(std::to_string(Count(Dir().Read("requests.txt"), "GET /fast/") - 1), report["asked_before_again"])
      << Dir().Read("requests.txt");
}

// The stop comes while a document is still arriving: the program stops taking
// new requests but lets that one finish before it saves the cache, so the
// document is kept whole, and after the restart the cache serves it without
// asking the origin again.
TEST_F(HttpStream, ADocumentCompletedDuringTheStopIsFoundWholeAfterTheRestart) {
  const std::string cache = "Cache = YES\nMemory Cache Size = 16384\nDisk Cache Size = 102400\nDisk Cache Directory = CACHE";
  Start(cache);
  auto report = Browse("during-stop");
  EXPECT_EQ(report["stop_logged"], "1") << SystemLog(Dir());
  EXPECT_EQ(report["during"], "HTTP/1.1 200 OK 409600 1") << Dir().Read("during-stop.out");
  // The browser sent the stop itself; the program ends on its own, cleanly.
  ASSERT_EQ(program->Wait(), 0) << program->Errors();
  program.reset();
  EXPECT_NE(Dir().Read("events.txt").find("sent all gated"), std::string::npos) << Dir().Read("events.txt");

  StartAgain(cache + "\nCache Refresh Method = 2\nCache Refresh After Time = 60");
  report = Browse("after-stop");
  EXPECT_THAT(report["again"], testing::MatchesRegex("HTTP/1\\.[01] 200 OK 409600 1")) << Dir().Read("after-stop.out");
  EXPECT_EQ(Count(Dir().Read("requests.txt"), "GET /gated/"), 1u) << Dir().Read("requests.txt");
}

// A document the memory level keeps whole while the disk level is on: what
// the first browser was sent of it went to the swap files as it arrived, and
// browsers asking for it at once afterwards each get it whole from the cache,
// its parts coming back from the swap files on the disk level's thread.
TEST_F(HttpStream, ADocumentWhoseSentPartsWentToTheSwapFilesReachesEveryHitWhole) {
  Start("Cache = YES\nMemory Cache Size = 65536\nDisk Cache Size = 102400\nDisk Cache Directory = CACHE");
  auto report = Browse("hits");
  EXPECT_EQ(report["first"], "HTTP/1.1 200 OK 6291456 1") << Dir().Read("hits.out");
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(report["hit" + std::to_string(i)], testing::MatchesRegex("HTTP/1\\.[01] 200 OK 6291456 1"))
        << Dir().Read("hits.out");
  }
  EXPECT_EQ(Count(Dir().Read("requests.txt"), "GET /fast/"), 1u) << Dir().Read("requests.txt");
  // Most of the document went through the swap files.
  std::uintmax_t swapped = 0;
  for (const char* name : {"CACHE/WDRKBUFS.TMP", "CACHE/WDRKBUFL.TMP", "CACHE/WDRKBUFH.TMP"}) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(std::string(Dir() / name), error);
    if (!error) swapped += size;
  }
  EXPECT_GT(swapped, std::uintmax_t(4 << 20));
}

}  // namespace
