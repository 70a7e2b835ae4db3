<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim path, fo, op, name, failure
path = Request.Form("path")
op = Request.Form("op")
name = Request.Form("name")
failure = ""
If IsPost() Then
  On Error Resume Next
  Set fo = CurrentUser.GetNSFolder(path)
  If Err.Number = 0 Then
    Select Case op
      Case "mkdir": fo.CreateFolder name
      Case "rmdir": fo.DeleteFolder name
      Case "rm": fo.DeleteFile name
    End Select
  End If
  If Err.Number <> 0 Then failure = Err.Description
  Err.Clear
  On Error GoTo 0
End If
If failure <> "" Then
  Response.Redirect "storage.asp?path=" & U(path) & "&error=" & U(failure)
End If
Response.Redirect "storage.asp?path=" & U(path)
%>
