// The export panel's texts as the page wrote them before it took the
// system engine's text from the library: its own translation of the
// dialect and the four texts built from it, kept here, unchanged, as the
// oracle that the library's answer must reproduce byte for byte.
'use strict';

const encoder = new TextEncoder();

// The library's translation of the dialect into POSIX extended syntax,
// rule for rule: the leading flags become compile flags, the shorthands
// and the dot bracket expressions, '(?:' a plain group, a lazy mark is
// dropped, and everything else (brackets included) goes through.
function translate(pattern, { dotAsDot = false } = {}) {
  const m = /^\(\?([ims]+)\)/.exec(pattern);
  const flags = m ? m[1] : '';
  const dotall = flags.includes('s');
  const classes = { d: '[0-9]', D: '[^0-9]', w: '[A-Za-z0-9_]', W: '[^A-Za-z0-9_]', s: '[ \t\n\r\f\v]', S: '[^ \t\n\r\f\v]' };
  let out = '';
  let i = m ? m[0].length : 0;
  while (i < pattern.length) {
    const c = pattern[i];
    if (c === '[') {
      let j = i + 1;
      if (pattern[j] === '^') j++;
      j++;  // a ']' first is a member
      while (j < pattern.length && pattern[j] !== ']') j++;
      out += pattern.slice(i, j + 1);
      i = j + 1;
    } else if (c === '\\') {
      const n = pattern[i + 1];
      out += n !== undefined && classes[n] ? classes[n] : pattern.slice(i, i + 2);
      i += 2;
    } else if (c === '.') {
      out += dotAsDot ? '.' : dotall ? '[[:print:][:space:]]' : '[^\n]';
      i++;
    } else if (pattern.startsWith('(?:', i)) {
      out += '(';
      i += 3;
    } else if (c === '*' || c === '+' || c === '?') {
      out += c;
      i += pattern[i + 1] === '?' ? 2 : 1;
    } else if (c === '{') {
      const b = /^\{\d+(,\d*)?\}/.exec(pattern.slice(i));
      if (b) {
        out += b[0];
        i += b[0].length + (pattern[i + b[0].length] === '?' ? 1 : 0);
      } else { out += c; i++; }
    } else { out += c; i++; }
  }
  return { ere: out, flags };
}

const shellQuote = (s) => `'${s.replace(/'/g, "'\\''")}'`;
const cString = (s) => `"${Array.from(encoder.encode(s), (b) => {
  const ch = String.fromCharCode(b);
  if (ch === '"' || ch === '\\') return `\\${ch}`;
  if (b === 10) return '\\n';
  if (b === 9) return '\\t';
  if (b === 13) return '\\r';
  if (b === 12) return '\\f';
  if (b === 11) return '\\v';
  if (b < 0x20 || b >= 0x7f) return `\\${b.toString(8).padStart(3, '0')}`;
  return ch;
}).join('')}"`;
const visible = (s) => s.replace(/[\n\t\r\f\v]/g, (c) => ({ '\n': '\\n', '\t': '\\t', '\r': '\\r', '\f': '\\f', '\v': '\\v' }[c]));

// A template of the page ($1, ${1}, $& or $0, $$) as sed's replacement.
function sedReplacement(template) {
  return template.replace(/\$(\$|&|\d+|\{\d+\})|[\\/&\n]/g, (t, ref) => {
    if (ref === undefined) return t === '\n' ? '\\n' : `\\${t}`;
    if (ref === '$') return '$';
    const n = ref === '&' ? 0 : Number(ref.replace(/[{}]/g, ''));
    return n === 0 ? '&' : n <= 9 ? `\\${n}` : `<group ${n}: sed has 1 to 9>`;
  });
}

function exportTexts(pattern, replacementText, literal) {
  if (pattern === '') return [];
  const { ere, flags } = translate(pattern);
  const line = translate(pattern, { dotAsDot: true });
  const cflags = ['REG_EXTENDED', flags.includes('i') ? 'REG_ICASE' : '', flags.includes('m') ? 'REG_NEWLINE' : '']
    .filter(Boolean).join(' | ');
  const replacement = literal ? replacementText.replace(/\$/g, '$$$$') : replacementText;
  const items = [
    ['extended expression', `${visible(ere)}\n(flags ${cflags})`,
      'what the system engine compiles; groups are numbered by every opening parenthesis, \'(?:\' ones too'],
    ['grep -E', `LC_ALL=C grep -E${flags.includes('i') ? ' -i' : ''} -e ${shellQuote(line.ere)}`,
      'grep reads line by line: a match never spans a line feed, and ^ and $ hold at every line, as with (?m); ' +
      'the C locale reads bytes, as the library does'],
    ['sed -E', `LC_ALL=C sed -E ${shellQuote(`s/${line.ere.replace(/\//g, '\\/')}/${sedReplacement(replacement || '')}/g${flags.includes('i') ? 'I' : ''}`)}`,
      'sed too works line by line; in its replacement \\1 to \\9 are groups and & the match'],
    ['C (regcomp, regexec)', [
      '#include <regex.h>',
      '',
      'regex_t re;',
      `int rc = regcomp(&re, ${cString(ere)}, ${cflags});`,
      '/* rc != 0: regerror(rc, &re, buf, sizeof buf) says why */',
      'regmatch_t m[17];',
      '/* every match: search from pos, REG_NOTBOL past the start; after an',
      '   empty match, step one byte further */',
      'int found = regexec(&re, text + pos, 17, m, pos ? REG_NOTBOL : 0) == 0;',
      'regfree(&re);',
    ].join('\n'), 'the library runs this engine itself, under its own limits of time and size'],
  ];
  return items.map((item) => item[1]);
}

module.exports = { translate, exportTexts };
