<%
If CStr(Session("UserName")) <> "" Then
  Response.Redirect "mailbox.asp?folder=Inbox"
Else
  Response.Redirect "login.asp"
End If
%>
