// Evaluates a proxy auto-config script the way a browser does: in a context
// of its own that has only the standard PAC helper functions, no DNS (a
// browser's answer must not depend on the test machine's resolver).
//
// stdin:  {"script": "<PAC text>", "hosts": ["example.com", ...]}
// stdout: {"example.com": "<FindProxyForURL answer>", ...}
// Exit status 2 when the script does not compile or does not define
// FindProxyForURL; an answer that is not a string is reported as such.
'use strict';
const vm = require('vm');

function shExpToRegExp(pattern) {
  let out = '^';
  for (const c of pattern) {
    if (c === '*') out += '.*';
    else if (c === '?') out += '.';
    else out += c.replace(/[.+^${}()|[\]\\\/]/g, '\\$&');
  }
  return new RegExp(out + '$');
}

function ipv4(text) {
  const parts = String(text).split('.');
  if (parts.length !== 4 || parts.some((p) => !/^\d{1,3}$/.test(p) || Number(p) > 255)) return null;
  return parts.reduce((n, p) => n * 256 + Number(p), 0);
}

const helpers = {
  isPlainHostName: (host) => !String(host).includes('.'),
  dnsDomainIs: (host, domain) => String(host).toLowerCase().endsWith(String(domain).toLowerCase()),
  localHostOrDomainIs: (host, hostdom) =>
    host === hostdom || (!String(host).includes('.') && String(hostdom).startsWith(host + '.')),
  isResolvable: () => false,
  isInNet: (host, pattern, mask) => {
    const h = ipv4(host), p = ipv4(pattern), m = ipv4(mask);
    if (h === null || p === null || m === null) return false;
    return (h & m) >>> 0 === (p & m) >>> 0;
  },
  dnsResolve: () => null,
  convert_addr: (ip) => ipv4(ip),
  myIpAddress: () => '127.0.0.1',
  dnsDomainLevels: (host) => String(host).split('.').length - 1,
  shExpMatch: (str, pattern) => shExpToRegExp(String(pattern)).test(String(str)),
  weekdayRange: () => false,
  dateRange: () => false,
  timeRange: () => false,
  alert: () => {},
};

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => (input += chunk));
process.stdin.on('end', () => {
  const { script, hosts } = JSON.parse(input);
  const context = vm.createContext({ ...helpers });
  try {
    vm.runInContext(script, context, { filename: 'proxy.pac', timeout: 10000 });
  } catch (e) {
    process.stderr.write('the PAC script does not run: ' + e + '\n');
    process.exit(2);
  }
  if (typeof context.FindProxyForURL !== 'function') {
    process.stderr.write('the PAC script defines no FindProxyForURL\n');
    process.exit(2);
  }
  const answers = {};
  for (const host of hosts) {
    context.__url = 'http://' + host + '/';
    context.__host = host;
    let answer;
    try {
      answer = vm.runInContext('FindProxyForURL(__url, __host)', context, { timeout: 10000 });
    } catch (e) {
      answer = 'threw: ' + e;
    }
    answers[host] = typeof answer === 'string' ? answer : 'not a string: ' + String(answer);
  }
  process.stdout.write(JSON.stringify(answers) + '\n');
});
