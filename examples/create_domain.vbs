' Creates a domain with one account.
'   qvscript create_domain.vbs <domain> <account> <password>
Option Explicit

Dim domainName, userName, password, domains, domain, user
If WScript.Arguments.Count <> 3 Then
  WScript.StdErr.WriteLine "usage: qvscript create_domain.vbs <domain> <account> <password>"
  WScript.Quit 2
End If
domainName = WScript.Arguments(0)
userName = WScript.Arguments(1)
password = WScript.Arguments(2)

Set domains = CreateObject("Quorvex.Domains")
If domains.DomainExists(domainName) Then
  Set domain = domains.GetDomain(domainName)
  WScript.Echo "Domain " & domainName & " exists already"
Else
  Set domain = domains.Add(domainName)
  WScript.Echo "Created domain " & domain.DomainName
End If

Set user = domain.Users.Add(userName, password, False)
WScript.Echo "Created account " & user.UserName & "@" & domain.DomainName
