' Lists every domain of the mail store with its accounts.
'   qvscript list_domains.vbs
Option Explicit

Dim domains, domain, users, user, count
Set domains = CreateObject("Quorvex.Domains")
WScript.Echo "Domains: " & domains.Count
For Each domain In domains
  Set users = domain.Users
  count = users.Count
  WScript.Echo domain.DomainName & " (" & count & " accounts)"
  For Each user In users
    WScript.Echo "  " & user.UserName & "@" & domain.DomainName
  Next
Next
