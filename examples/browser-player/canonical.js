// The canonical JSON text the engines hash (compact, object keys in ascending
// byte order, strings escaped like the engine's JSON library) and its SHA-256
// digest through the browser's SubtleCrypto.

const utf8 = new TextEncoder();

function byteOrder(a, b) {
  const x = utf8.encode(a), y = utf8.encode(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

// Strings: JSON.stringify escapes exactly '"', '\\' and the bytes below 0x20
// (the short forms for 0x08, 0x09, 0x0a, 0x0c, 0x0d, "\u00xx" in lower case
// for the others) and leaves everything else as it is; a lone surrogate has
// no UTF-8 form and is refused.
function stringText(text) {
  if (!text.isWellFormed()) throw new Error("a string without a UTF-8 form");
  return JSON.stringify(text);
}

export function canonicalText(value) {
  if (value === null) return "null";
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "number":
      if (!Number.isSafeInteger(value)) throw new Error("only integers are hashed");
      return String(value);
    case "string":
      return stringText(value);
    case "object":
      if (Array.isArray(value)) return "[" + value.map(canonicalText).join(",") + "]";
      return "{" + Object.keys(value).sort(byteOrder)
        .map((key) => stringText(key) + ":" + canonicalText(value[key])).join(",") + "}";
    default:
      throw new Error("not a JSON value");
  }
}

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
export async function sha256Hex(text) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", utf8.encode(text)));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export function canonicalDigest(value) {
  return sha256Hex(canonicalText(value));
}
