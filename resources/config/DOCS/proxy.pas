function FindProxyForURL(url, host)
{
  if (isPlainHostName(host)) return "PROXY %s";
  return "PROXY %s; DIRECT";
}
