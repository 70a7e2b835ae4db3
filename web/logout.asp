<!-- #include file="_common.inc" -->
<%
If IsPost() Then
  If CStr(Session("UserName")) <> "" Then
    RequireLogin
    CurrentUser.Logout
  End If
  Session.Abandon
End If
Response.Redirect "login.asp"
%>
